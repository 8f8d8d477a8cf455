# bound to an unknown name, which is refused, the daemon sees loopback traffic and frames arriving on a veth end.
source "$(dirname "$0")/../lib.sh"

veth_pair
put "$T/ports" '22\n'
start_daemon -F --verbose-log "${FILES[@]}" -i nosuchif0
wait_for "No sleep state chosen"
wait_for_packet_socket
"$IW_TOOL" udp 127.0.0.1 999 127.0.0.1 22
line=$(next_status_line 40)
assert_status_ends "$line" "important network traffic (src ip 127.0.0.1, src port 999, dst port 22)"
"$IW_TOOL" inject iwb 777 22
line=$(next_status_line 40)
assert_status_ends "$line" "important network traffic (src ip 10.9.0.1, src port 777, dst port 22)"
grep -qx "LinuxRawSocket::setInputInterface: No such device" "$T/stderr" || fail "the unknown name was not reported"
