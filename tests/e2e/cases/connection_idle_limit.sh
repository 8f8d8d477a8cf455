# With CONNECTION_IDLE_LIMIT a connection counts only while it carries data: a
# silent one stops counting after the limit and is logged once, a busy one
# keeps the timer reset, and its status line says how long it has been silent.
source "$(dirname "$0")/../lib.sh"

veth_pair
put "$T/ports" '22\n2222\n'
config "CONNECTION_CHECKING=enabled" "CONNECTION_IDLE_LIMIT=1" "BUSY_CHECK_PERIOD=1"
hold_tcp 127.0.0.1 22
silent_port=$CLIENT_PORT
"$IW_TOOL" hold-tcp 127.0.0.1 2222 "$T/busy.ready" 5 2>>"$T/busy.stderr" &
wait_for_file -s "$T/busy.ready" || fail "no busy TCP connection: $(cat "$T/busy.stderr")"
busy_port=$(cat "$T/busy.ready")
# Frames are captured on the veth only, so the busy connection's data on
# loopback is no traffic: only the check sees it.
start_daemon -F --verbose-log "${FILES[@]}" -i iwa
wait_for "] Watching " "$LOG"
wait_for "] Open connection (src ip 127.0.0.1, src port $silent_port, dst port 22) silent for 1 min, not counted" \
    "$LOG" 80
[ "$(count_lines "src port $silent_port, dst port 22) silent for")" -eq 1 ] ||
    fail "the silent connection was logged more than once"
[ "$(count_lines "dst port 2222) silent for")" -eq 0 ] || fail "the busy connection was taken for silent"
line=$(next_status_line 40)
case "$line" in
*"] Idle timer 0.0 / 15 min, last reset for open connection (src ip 127.0.0.1, src port $busy_port, dst port 2222, silent "?" s)") ;;
*) fail "the busy connection does not keep the timer reset: $line" ;;
esac
[ "$(count_lines "WARNING - Cannot list open TCP connections")" -eq 0 ] || fail "the connection check failed"
