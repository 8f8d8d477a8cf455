# An important frame amid a flood of unimportant ones on a veth still resets the
# timer. It comes while the daemon pauses after an earlier important frame and
# reads nothing: the kernel keeps the flood out of the socket's queue, so the
# frame is still there, not dropped from a full queue, when the pause ends.
source "$(dirname "$0")/../lib.sh"

veth_pair
put "$T/ports" '22\n'
start_daemon -F --verbose-log "${FILES[@]}" -i iwa
wait_for "No sleep state chosen"
wait_for_packet_socket iwa
"$IW_TOOL" inject iwb 776 22
sent=$("$IW_TOOL" flood iwb 3 22 0.5) || fail "the flood could not be sent"
[ "$sent" -gt 10000 ] || fail "only $sent frames of flood were sent"
line=$(next_status_line 40)
assert_status_ends "$line" "important network traffic (src ip 10.9.0.1, src port 777, dst port 22)"
if grep -q "packet filter" "$T/stderr"; then
    fail "the prefilter was not attached: $(cat "$T/stderr")"
fi
