# Bound to one end of a veth pair, the daemon sees frames injected at the other
# end and not the loopback traffic sent after them.
source "$(dirname "$0")/../lib.sh"

veth_pair
put "$T/ports" '22\n'
start_daemon -F --verbose-log "${FILES[@]}" -i iwa
wait_for "No sleep state chosen"
wait_for_packet_socket iwa
"$IW_TOOL" inject iwb 777 22
wait_for_frames_read
"$IW_TOOL" udp 127.0.0.1 999 127.0.0.1 22
line=$(next_status_line 40)
assert_status_ends "$line" "important network traffic (src ip 10.9.0.1, src port 777, dst port 22)"
[ ! -s "$T/stderr" ] || fail "binding to iwa reported: $(cat "$T/stderr")"
