# When logind cannot be asked (gone from the bus, a reply of the wrong type,
# no reply at all) the daemon warns once, asks again every round, says when it
# works again, and goes on.
source "$(dirname "$0")/../lib.sh"

private_system_bus
start_fake_logind
config "INHIBITOR_CHECKING=enabled" "BUSY_CHECK_PERIOD=1"
start_daemon -F "${FILES[@]}" -i lo
wait_for "ListInhibitors" "$T/logind.calls"
stop_fake_logind
wait_for "] WARNING - Cannot ask logind for sleep inhibitors: "
sleep 3  # three more rounds that fail
[ "$(count_lines "Cannot ask logind")" -eq 1 ] || fail "the warning was repeated"
kill -0 "$DAEMON_PID" || fail "the daemon ended"
start_fake_logind
wait_for "] Asking logind for sleep inhibitors again"

put "$T/inhibitors" '!wrong-type\n'
wait_for "] WARNING - Cannot ask logind for sleep inhibitors: Bad message"
put "$T/inhibitors" ''
wait_for "] Asking logind for sleep inhibitors again" "$LOG" 10 2

# A logind that never answers costs each round no more than the call's limit.
put "$T/inhibitors" '!silent\n'
wait_for "] WARNING - Cannot ask logind for sleep inhibitors: Connection timed out"
calls=$(count_lines "ListInhibitors" "$T/logind.calls")
wait_for "ListInhibitors" "$T/logind.calls" 10 $((calls + 3))
kill -0 "$DAEMON_PID" || fail "the daemon ended"
[ "$(count_lines "Cannot ask logind")" -eq 3 ] || fail "warned more than once a failure"
