# When JOURNAL_STREAM names standard error or standard output, the lines on
# that stream begin with their priority (<3> error, <4> warning, <6> other);
# the log file's lines stay as they are, and a stream it does not name gets
# no prefix. With the log in its file, every line of it but the status line
# reaches the journal too, once, without the timestamp or the program's name,
# which the journal gives its entries itself.
source "$(dirname "$0")/../lib.sh"

stream_name() { stat -c '%d:%i' "$1"; }

# journal_lines: standard error, the journal here, checked line by line.
journal_lines() {
    local bad
    bad=$(grep -vE '^<[346]>[A-Z]' "$T/stderr" || true)
    [ -z "$bad" ] || fail "journal lines without a priority or with a timestamp: $bad"
}

# Standard error is the journal: the start-up warning carries <4> there, and
# the log's other lines follow with <6>.
put "$T/ports" '22\n'
config "IDLE_TIMOUT=30" "SLEEP_STATE=mem"
: >"$T/stderr"
JOURNAL_STREAM=$(stream_name "$T/stderr") start_daemon -F "${FILES[@]}" -i lo
wait_for "] Watching "
wait_for "<6>Watching ports 22" "$T/stderr" 5
[ "$(head -n 1 "$T/stderr")" = "<4>WARNING - $T/config:1: unknown key 'IDLE_TIMOUT'" ] ||
    fail "standard error: $(cat "$T/stderr")"
[ "$(count_lines "unknown key" "$T/stderr")" -eq 1 ] || fail "the warning twice in the journal: $(cat "$T/stderr")"
for line in "<6>Log file open" "<6>Service starting" "<6>Using sleep state mem"; do
    grep -qxF "$line" "$T/stderr" || fail "no '$line' in the journal: $(cat "$T/stderr")"
done
journal_lines
grep -qF "] WARNING - $T/config:1: unknown key 'IDLE_TIMOUT'" "$LOG" || fail "the warning is not logged"
assert_timestamped "$LOG"
kill -TERM "$DAEMON_PID"
wait_for_exit 5
grep -qxF "<6>Service stopping" "$T/stderr" || fail "no stop in the journal: $(tail -n 3 "$T/stderr")"
[ "$(grep -c '^<' "$T/stderr")" -eq "$(wc -l <"$LOG")" ] || fail "the journal and the log differ: $(cat "$T/stderr")"

# The events of sleeping are in the journal as they happen, and so is a
# rotation's closing and opening; the verbose log's status line is not.
fake_wakeup
put "$T/state" 'freeze mem disk\n'
config "IDLE_TIMEOUT=0" "SLEEP_STATE=mem"
: >"$LOG"
JOURNAL_STREAM=$(stream_name "$T/stderr") start_daemon -F --verbose-log "${FILES[@]}" -i lo
wait_for "<6>Returning from sleep (mem)" "$T/stderr"
grep -qxF "<6>Timer expired, sleeping (mem)" "$T/stderr" || fail "no sleep in the journal: $(cat "$T/stderr")"
grep -qE "^<6>Slept for .*; woken by " "$T/stderr" || fail "no wake-up in the journal: $(cat "$T/stderr")"
kill -USR2 "$DAEMON_PID"
wait_for "<6>Closing log file" "$T/stderr" 5
wait_for "<6>Log file open" "$T/stderr" 5 2
stop_within 5
journal_lines
! grep -q "Idle timer" "$T/stderr" || fail "a status line in the journal"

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
