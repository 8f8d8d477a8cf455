# Without IPV6_TRAFFIC, IPv6 frames to a listed port are ignored, whether
# crafted on a veth or real datagrams and a TCP connection over ::1.
source "$(dirname "$0")/../lib.sh"

veth_pair
put "$T/ports" '22\n'
start_daemon -F --verbose-log "${FILES[@]}" -i all
wait_for "] Watching "
wait_for_packet_socket
"$IW_TOOL" inject6 iwb 777 22 hop,dest,route,frag,ah
"$IW_TOOL" udp ::1 999 ::1 22
hold_tcp ::1 22
line=$(next_status_line 40)
assert_status_ends "$line" "program start"
