# With IPV6_TRAFFIC enabled, a UDP datagram and a TCP connection over ::1 to a
# listed port are important traffic; the status line prints the IPv6 source.
source "$(dirname "$0")/../lib.sh"

put "$T/ports" '22\n'
config "IPV6_TRAFFIC=enabled"
start_daemon -F --verbose-log "${FILES[@]}" -i lo
wait_for "] Watching "
grep -F "] Watching " "$LOG" | grep -qF "; IPv6 traffic;" || fail "the Watching line does not name IPv6"
wait_for_packet_socket lo
"$IW_TOOL" udp ::1 999 ::1 22
line=$(next_status_line 40)
assert_status_ends "$line" "important network traffic (src ip ::1, src port 999, dst port 22)"
# The handshake's last frame goes from the client to the listener.
hold_tcp ::1 22
line=$(next_status_line 40)
assert_status_ends "$line" "important network traffic (src ip ::1, src port $CLIENT_PORT, dst port 22)"
