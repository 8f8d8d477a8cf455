# A sleep the kernel refuses (the state file read-only after start-up) logs
# the error in place of "Returning from sleep", and even with IDLE_TIMEOUT=0
# and a stream of frames the next attempt waits a minute. The error also
# reaches standard error, which the service manager reads.
source "$(dirname "$0")/../lib.sh"

veth_pair
put "$T/ports" '22\n'
config "IDLE_TIMEOUT=0" "SLEEP_STATE=mem"
start_daemon -F --verbose-log "${FILES[@]}" -i iwa
wait_for "] Returning from sleep (mem)"
mount -o remount,bind,ro /sys/power/state
wait_for "] ERROR - Could not write mem to /sys/power/state: Read-only file system"
wait_for "idlewarden: ERROR - Could not write mem to /sys/power/state: Read-only file system" "$T/stderr"
# Three seconds of unimportant frames, and a pass every second: without the
# minute between attempts, each pass would try again.
"$IW_TOOL" flood iwb 3 >/dev/null || fail "the frames could not be sent"
after=$(awk '/ERROR - Could not write mem/ { found = 1; next } found' "$LOG")
[ "$(count_lines "ERROR - Could not write mem")" -eq 1 ] || fail "tried again within the minute"
! grep -qF "Timer expired" <<<"$after" || fail "another attempt after the failure: $after"
! grep -qF "Returning from sleep" <<<"$after" || fail "a return logged after the failure"
line=$(awk '/ERROR - Could not write mem/ { getline; print; exit }' "$LOG")
[ -z "$line" ] || ! grep -qF "Returning from sleep" <<<"$line" || fail "the failure was logged as a return"
kill -TERM "$DAEMON_PID"
wait_for_exit 5
[ "$EXIT_STATUS" -eq 0 ] || fail "exit status $EXIT_STATUS"
[ "$(grep -vcxF "idlewarden: WARNING - $T/config:1: IDLE_TIMEOUT=0: the machine sleeps again about a second after every wake-up" "$T/stderr")" -eq 1 ] ||
    fail "standard error holds more than the error and the warning about the timeout: $(cat "$T/stderr")"
