# When JOURNAL_STREAM names standard error or standard output, the lines on
# that stream begin with their priority (<3> error, <4> warning, <6> other);
# while the log goes to its file, the journal gets a copy of every line but
# the warnings (there already) and the status lines; the log file's lines
# stay as they are, and a stream it does not name gets no prefix.
source "$(dirname "$0")/../lib.sh"

stream_name() { stat -c '%d:%i' "$1"; }

# Standard error is the journal: the start-up warning carries <4> there.
put "$T/ports" '22\n'
config "IDLE_TIMOUT=30" "SLEEP_STATE=mem"
: >"$T/stderr"
JOURNAL_STREAM=$(stream_name "$T/stderr") start_daemon -F "${FILES[@]}" -i lo
wait_for "] Watching "
wait_for "<6>Watching " "$T/stderr"
[ "$(grep -v '^<6>' "$T/stderr")" = "<4>idlewarden: WARNING - $T/config:1: unknown key 'IDLE_TIMOUT'" ] ||
    fail "standard error: $(cat "$T/stderr")"
grep -qxF "<6>Service starting" "$T/stderr" || fail "no copy of the start line: $(cat "$T/stderr")"
grep -qF "] WARNING - $T/config:1: unknown key 'IDLE_TIMOUT'" "$LOG" || fail "the warning is not logged"
assert_timestamped "$LOG"
kill -TERM "$DAEMON_PID"
wait_for_exit 5

# The lines of a sleep reach the journal as well (that the status lines do
# not, the unit tests show: the first comes only after 30 s).
: >"$LOG"
put "$T/state" 'freeze mem disk\n'
config "IDLE_TIMEOUT=0" "SLEEP_STATE=mem"
: >"$T/stderr"
JOURNAL_STREAM=$(stream_name "$T/stderr") start_daemon -F "${FILES[@]}" -i lo
wait_for "<6>Returning from sleep (mem)" "$T/stderr"
wait_for "<6>Slept for " "$T/stderr"
assert_order "$T/stderr" "<6>Watching " "<6>Timer expired, sleeping (mem)" "<6>Idle for " \
    "<6>Returning from sleep (mem)" "<6>Slept for "
kill -TERM "$DAEMON_PID"
wait_for_exit 5
grep -qxF "<6>Service stopping" "$T/stderr" || fail "no copy of the stop line: $(cat "$T/stderr")"
bad=$(grep -vE '^(<6>[^[<]|<4>idlewarden: WARNING - )' "$T/stderr" || true)
[ -z "$bad" ] || fail "lines on standard error that are no copies: $bad"

# Standard output is the journal, and the log file cannot be opened: the
# log's lines go to standard output with their priorities; standard error,
# which the journal does not read here, has none.
# Start-up's write probe truncated the fixture.
put "$T/state" 'freeze mem disk\n'
: >"$T/stdout"
JOURNAL_STREAM=$(stream_name "$T/stdout") start_daemon -F "${FILES[@]}" -i lo -l "$T/missing/idlewarden.log"
wait_for "] Watching " "$T/stdout"
grep -qxE "<6>$LOG_STAMP Service starting" "$T/stdout" || fail "no <6> start line: $(cat "$T/stdout")"
grep -qE "^<4>$LOG_STAMP WARNING - Cannot open log file $T/missing/idlewarden.log: " "$T/stdout" ||
    fail "no <4> warning line: $(cat "$T/stdout")"
bad=$(grep -vE "^<[346]>$LOG_STAMP " "$T/stdout" || true)
[ -z "$bad" ] || fail "lines without a priority: $bad"
grep -q '^idlewarden: WARNING - Cannot open log file' "$T/stderr" || fail "standard error: $(cat "$T/stderr")"
! grep -q '^<' "$T/stderr" || fail "a priority on standard error: $(cat "$T/stderr")"
kill -TERM "$DAEMON_PID"
wait_for_exit 5

# JOURNAL_STREAM names some other file: no priorities anywhere.
: >"$T/other"
put "$T/state" 'freeze mem disk\n'
JOURNAL_STREAM=$(stream_name "$T/other") start_daemon -F "${FILES[@]}" -i lo -l "$T/missing/idlewarden.log"
wait_for "] Watching " "$T/stdout"
! grep -q '^<' "$T/stdout" "$T/stderr" || fail "a priority on a stream the journal does not read"
assert_timestamped "$T/stdout"
