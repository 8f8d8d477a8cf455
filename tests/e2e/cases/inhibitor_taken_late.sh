# A lock taken after the last round of checks still stops the sleep: logind is
# asked once more right before the state is written.
source "$(dirname "$0")/../lib.sh"

private_system_bus
start_fake_logind
# The round never comes due: only the last look before sleeping can see a lock.
config "INHIBITOR_CHECKING=enabled" "BUSY_CHECK_PERIOD=4294967295" "IDLE_TIMEOUT=0"
start_daemon -F "${FILES[@]}" -i lo
wait_for "] Returning from sleep (freeze)"
put "$T/inhibitors" 'sleep|apt|upgrading packages|block\n'
wait_for "] Sleep inhibited by apt (upgrading packages), not sleeping"
put "$T/state" 'freeze mem disk\n'
sleeps=$(count_lines "] Timer expired, sleeping")
inhibited=$(count_lines "] Sleep inhibited by")
wait_for "] Sleep inhibited by apt (upgrading packages), not sleeping" "$LOG" 10 $((inhibited + 3))
[ "$(count_lines "] Timer expired, sleeping")" -eq "$sleeps" ] || fail "slept under the lock"
[ "$(cat "$T/state")" = "freeze mem disk" ] || fail "the state file was written under the lock"
put "$T/inhibitors" ''
wait_for "] Timer expired, sleeping" "$LOG" 10 $((sleeps + 1))
