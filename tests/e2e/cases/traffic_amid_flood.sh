# One important frame amid a flood of unimportant ones on a veth still resets
# the timer: the kernel keeps the flood away from the daemon's socket, so the
# frame is neither dropped nor left behind a long queue.
source "$(dirname "$0")/../lib.sh"

veth_pair
put "$T/ports" '22\n'
start_daemon -F --verbose-log "${FILES[@]}" -i iwa
wait_for "No sleep state chosen"
wait_for_packet_socket iwa
sent=$("$IW_TOOL" flood iwb 4 22) || fail "the flood could not be sent"
[ "$sent" -gt 10000 ] || fail "only $sent frames of flood were sent"
line=$(next_status_line 40)
assert_status_ends "$line" "important network traffic (src ip 10.9.0.1, src port 777, dst port 22)"
grep -q "packet filter" "$T/stderr" && fail "the prefilter was not attached: $(cat "$T/stderr")"
true
