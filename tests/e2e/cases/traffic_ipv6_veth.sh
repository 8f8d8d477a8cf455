# With IPV6_TRAFFIC enabled, a crafted IPv6 frame is judged behind its
# extension headers: a first fragment behind hop-by-hop, destination, routing
# and authentication headers is important, a later fragment is not.
source "$(dirname "$0")/../lib.sh"

veth_pair
put "$T/ports" '22\n'
config "IPV6_TRAFFIC=enabled"
start_daemon -F --verbose-log "${FILES[@]}" -i iwa
wait_for "] Watching "
wait_for_packet_socket iwa
# Read in the order sent: a later frame judged important would show instead.
"$IW_TOOL" inject6 iwb 777 22 hop,dest,route,frag,ah,dest
"$IW_TOOL" inject6 iwb 778 22 hop,frag185
"$IW_TOOL" inject6 iwb 779 22 dest,dest,dest,dest,dest,dest,dest,dest,dest
line=$(next_status_line 40)
assert_status_ends "$line" "important network traffic (src ip fe80::1, src port 777, dst port 22)"
