# Frames that arrive while the daemon sets up its socket, before the in-kernel
# filter is in place, are discarded; the socket still takes every protocol
# afterwards. Here IPv6 frames stream in during start-up, and an IPv4 frame
# sent after them still counts.
source "$(dirname "$0")/../lib.sh"

veth_pair
put "$T/ports" '22\n'
"$IW_TOOL" stream iwb 3 ipv6-options >"$T/sent" &
stream=$!
start_daemon -F --verbose-log "${FILES[@]}" -i all
wait_for "] Watching "
wait "$stream" || fail "the stream could not be sent"
[ "$(cat "$T/sent")" -gt 1000 ] || fail "only $(cat "$T/sent") frames were streamed"
wait_for_packet_socket
"$IW_TOOL" udp 127.0.0.1 999 127.0.0.1 22
line=$(next_status_line 40)
assert_status_ends "$line" "important network traffic (src ip 127.0.0.1, src port 999, dst port 22)"
