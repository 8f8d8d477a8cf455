# Locks that do not block sleep (delay mode, shutdown and key handling only)
# leave the machine to sleep when the timer runs out.
source "$(dirname "$0")/../lib.sh"

private_system_bus
put "$T/inhibitors" 'sleep|NetworkManager|wait for the network|delay\nidle:sleep|gnome-session|screen locker|delay\nshutdown|apt|upgrading packages|block\nhandle-lid-switch:handle-power-key|gnome-settings-daemon|own handling|block\n'
start_fake_logind
config "INHIBITOR_CHECKING=enabled" "BUSY_CHECK_PERIOD=0" "IDLE_TIMEOUT=0"
start_daemon -F "${FILES[@]}" -i lo
wait_for "] Returning from sleep (freeze)"
[ "$(count_lines "ListInhibitors" "$T/logind.calls")" -ge 2 ] ||
    fail "logind was not asked, in the round and before sleeping"
[ "$(count_lines "inhibited")" -eq 0 ] || fail "a lock that does not block sleep stopped it"
[ "$(count_lines "Cannot ask logind")" -eq 0 ] || fail "asking logind failed"
[ "$(cat "$T/state")" = freeze ] || fail "state file holds '$(cat "$T/state")'"
