# While the daemon waits for logind to say that the machine is back
# (PrepareForSleep(false), here held back by the stand-in), it goes on
# feeding the service manager's watchdog a quarter of its interval apart, so
# that a long resume does not get it killed; once logind says so, the sleep
# ends as usual.
source "$(dirname "$0")/../lib.sh"

private_system_bus
start_fake_logind
start_fake_notify
put "$T/ports" '22\n'
put "$T/inhibitors" '!hold-wake\n'
config "IDLE_TIMEOUT=0" "SLEEP_STATE=mem" "SLEEP_METHOD=logind"
NOTIFY_SOCKET=$T/notify.sock WATCHDOG_USEC=2000000 start_daemon -F "${FILES[@]}" -i lo
wait_for "] Timer expired, sleeping (mem)"
wait_for "Suspend interactive=false" "$T/logind.calls"
# Half a second apart: six more within three seconds of the hold.
before=$(count_lines "WATCHDOG=1" "$T/notify")
wait_for "WATCHDOG=1" "$T/notify" 4 $((before + 6))
[ "$(count_lines "Returning from sleep")" -eq 0 ] || fail "back before logind said so"
put "$T/inhibitors" ''
wait_for "] Returning from sleep (mem)"
kill -TERM "$DAEMON_PID"
wait_for_exit 5
[ "$EXIT_STATUS" -eq 0 ] || fail "exit status $EXIT_STATUS"
