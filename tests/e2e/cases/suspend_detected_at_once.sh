# A gap that lasts past the end of the wait the daemon planned (here: the
# process held stopped from just after a round of checks until well after the
# next one was due, as a sleep that something else caused would hold it) is
# seen as soon as the daemon runs again, not only once the rest of its wait
# has passed: the wait's deadline is a moment on CLOCK_BOOTTIME.
source "$(dirname "$0")/../lib.sh"

put "$T/ports" '22\n'
mkdir -m 0755 "$T/hold" "$T/status"
status=$T/status/status.json
# A round of checks every 3 s (an empty hold directory is one); the status
# file is written after each, just before the wait for the next.
config "HOLD_DIR=$T/hold" "BUSY_CHECK_PERIOD=3" "STATUS_FILE=$status"
start_daemon -F "${FILES[@]}" -i lo
wait_for "] Watching "
wait_for_file -s "$status" || fail "no status file"
written=$(date -r "$status" +%s.%N)
for ((i = 0; i < 200; i++)); do
    [ "$(date -r "$status" +%s.%N)" != "$written" ] && break
    sleep 0.02
done
[ "$i" -lt 200 ] || fail "no round of checks within 4 s"
kill -STOP "$DAEMON_PID"
# Held for 9 s of a wait of 3: the next round comes 6 s late, a gap of more
# than 5. Real time has to pass while the daemon is held.
sleep 9
kill -CONT "$DAEMON_PID"
wait_within 1 "] Suspend detected, resetting timer"
kill -TERM "$DAEMON_PID"
wait_for_exit 5
[ "$EXIT_STATUS" -eq 0 ] || fail "exit status $EXIT_STATUS"
