# Bound to lo, a UDP datagram from port 999 to the listed port 22 resets the
# timer and the status line names its source and ports.
source "$(dirname "$0")/../lib.sh"

put "$T/ports" '22\n'
start_daemon -F --verbose-log "${FILES[@]}" -i lo
wait_for "No sleep state chosen"
wait_for_packet_socket lo
"$IW_TOOL" udp 127.0.0.1 999 127.0.0.1 22
line=$(next_status_line 40)
assert_status_ends "$line" "important network traffic (src ip 127.0.0.1, src port 999, dst port 22)"
