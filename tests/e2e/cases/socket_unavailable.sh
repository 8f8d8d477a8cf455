# Without CAP_NET_RAW the packet socket cannot be opened: one error line, on
# standard error and in the log after the sleep-state lines, and then no more
# socket messages while the daemon goes on with its other work.
source "$(dirname "$0")/../lib.sh"

put "$T/ports" '22\n'
IN_ROOT=(setpriv --bounding-set=-net_raw --)
start_daemon -F "${FILES[@]}" -i lo
wait_for "] Watching "
text="ERROR - Cannot open the packet socket: Operation not permitted, network traffic is not watched"
grep -qxF "idlewarden: $text" "$T/stderr" || fail "the socket failure was not reported"
assert_order "$LOG" "No sleep state chosen" "] $text" \
    "] Watching ports 22 (no packet socket: traffic not watched); check period 10 s;"
# The loop still answers, at its usual pace, and says nothing more.
kill -USR1 "$DAEMON_PID"
kill -USR2 "$DAEMON_PID"
wait_for "] Log file open" "$LOG" 5 2
kill -HUP "$DAEMON_PID"
wait_for "] Log file open" "$LOG" 5 3
kill -TERM "$DAEMON_PID"
wait_for_exit 5
[ "$EXIT_STATUS" -eq 0 ] || fail "exit status $EXIT_STATUS"
[ "$(grep -c . "$T/stderr")" -eq 1 ] || fail "more on standard error: $(cat "$T/stderr")"
