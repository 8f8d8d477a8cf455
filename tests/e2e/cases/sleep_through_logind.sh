# With SLEEP_METHOD=logind the daemon asks logind (here a stand-in on a
# private bus) to suspend, without interactive authorisation, and is back
# once PrepareForSleep(false) arrives: the same lines as a kernel sleep, and
# the state file is not written. A refused request is a failed sleep, with
# the minute's back-off of a failed write.
source "$(dirname "$0")/../lib.sh"

private_system_bus
start_fake_logind
config "IDLE_TIMEOUT=0" "SLEEP_STATE=mem" "SLEEP_METHOD=logind"
start_daemon -F "${FILES[@]}" -i lo
wait_for "] Returning from sleep (mem)"
assert_order "$LOG" "] Timer expired, sleeping (mem)" "] Returning from sleep (mem)"
grep -qx "Suspend interactive=false" "$T/logind.calls" ||
    fail "logind was not asked to suspend: $(cat "$T/logind.calls")"
# (The start-up probe opens the state file with truncation; no word follows.)
[ ! -s "$T/state" ] || fail "state file holds '$(cat "$T/state")'"
grep -F "] Watching " "$LOG" | grep -qF "; sleep through logind" ||
    fail "the Watching line does not say how it sleeps"
kill -TERM "$DAEMON_PID"
wait_for_exit 5

: >"$LOG"
put "$T/state" 'freeze mem disk\n'
put "$T/inhibitors" '!refuse-sleep\n'
start_daemon -F "${FILES[@]}" -i lo
wait_for "] ERROR - Could not sleep (mem) through logind: Permission denied"
sleep 3
[ "$(count_lines "Timer expired, sleeping")" -eq 1 ] || fail "tried again within the minute"
[ "$(count_lines "Returning from sleep")" -eq 0 ] || fail "a refused sleep was logged as a return"
kill -TERM "$DAEMON_PID"
wait_for_exit 5
[ "$EXIT_STATUS" -eq 0 ] || fail "exit status $EXIT_STATUS"
