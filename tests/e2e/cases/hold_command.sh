# A command run under "idlewarden --hold" keeps the machine awake while it
# runs, even with an idle timeout of 0; killed by SIGTERM it takes its hold
# file with it, the hold exits as the command did, and the machine sleeps.
source "$(dirname "$0")/../lib.sh"

mkdir -m 0755 "$T/hold"
config "HOLD_DIR=$T/hold" "IDLE_TIMEOUT=0" "SLEEP_STATE=mem" "BUSY_CHECK_PERIOD=1"
"$IDLEWARDEN" --config "$T/config" --hold "nightly backup" -- sleep 120 \
    >"$T/hold.stdout" 2>"$T/hold.stderr" &
hold_pid=$!
wait_for_file -f "$T/hold/nightly backup" || fail "the hold file was not made"
[ "$(head -n 1 "$T/hold/nightly backup")" = "$hold_pid" ] || fail "the hold file does not name its process"

# A second job cannot take the same hold: it would remove the first one's.
set +e
"$IDLEWARDEN" --config "$T/config" --hold "nightly backup" -- true 2>"$T/second.stderr"
status=$?
set -e
[ "$status" -eq 125 ] || fail "a taken hold gave status $status"
grep -qF "ERROR - Cannot take hold nightly backup in $T/hold: another job holds it" "$T/second.stderr" ||
    fail "a taken hold said: $(cat "$T/second.stderr")"
[ -f "$T/hold/nightly backup" ] || fail "the refused hold removed the first one's file"
# Under the journal, which names the program itself, the error carries its
# priority instead of the program's name.
: >"$T/journal.stderr"
set +e
JOURNAL_STREAM=$(stat -c '%d:%i' "$T/journal.stderr") \
    "$IDLEWARDEN" --config "$T/config" --hold "nightly backup" -- true 2>>"$T/journal.stderr"
set -e
[ "$(tail -n 1 "$T/journal.stderr")" = "<3>ERROR - Cannot take hold nightly backup in $T/hold: another job holds it" ] ||
    fail "under the journal a taken hold said: $(cat "$T/journal.stderr")"

start_daemon -F --verbose-log "${FILES[@]}" -i lo
wait_for "] Watching " "$LOG"
grep -F "] Watching " "$LOG" | grep -qF "; holds in $T/hold" || fail "the Watching line does not name the holds"
line=$(next_status_line 40)
assert_status_ends "$line" "hold nightly backup"
[ "$(cat "$T/state")" != mem ] || fail "the machine slept under a hold"

kill -TERM "$hold_pid"
set +e
wait "$hold_pid"
status=$?
set -e
[ "$status" -eq 143 ] || fail "the hold exited with $status, not the command's 143"
[ ! -e "$T/hold/nightly backup" ] || fail "the hold file outlived the command"
wait_for_sleep 10
[ "$(cat "$T/state")" = mem ] || fail "no sleep after the hold ended"

# The exit status is the command's.
set +e
"$IDLEWARDEN" --config "$T/config" --hold short -- sh -c 'exit 7'
status=$?
set -e
[ "$status" -eq 7 ] || fail "the hold exited with $status, not the command's 7"
[ -z "$(ls -A "$T/hold")" ] || fail "the hold directory is not empty: $(ls -A "$T/hold")"
