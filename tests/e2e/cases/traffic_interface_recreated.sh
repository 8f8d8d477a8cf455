# The capture interface is deleted and made again under the daemon (as a USB
# adapter re-enumerated after resume or a VPN device made anew would be): the
# daemon says once that the traffic on it is not watched, binds to the new
# device of the same name as soon as it is there, and counts important
# traffic on it afterwards.
source "$(dirname "$0")/../lib.sh"

start_on_veth
ip link del iwa
wait_for "] WARNING - Interface iwa went away, traffic on it is not watched"
sleep 1.5  # a few passes without the interface: still one warning
veth_pair
wait_for "] Interface iwa is back, watching it again"
wait_for_packet_socket iwa
"$IW_TOOL" inject iwb 778 22
line=$(next_status_line 40)
assert_status_ends "$line" "important network traffic (src ip 10.9.0.1, src port 778, dst port 22)"
[ "$(count_lines "went away")" -eq 1 ] || fail "the loss was logged more than once"
[ "$(count_lines "is back")" -eq 1 ] || fail "the return was logged more than once"
assert_order "$LOG" "] Watching " "went away" "is back"
