# Datagrams between ports that are not listed change nothing.
source "$(dirname "$0")/../lib.sh"

put "$T/ports" '22\n80\n'
start_daemon -F --verbose-log "${FILES[@]}" -i lo
wait_for "No sleep state chosen"
wait_for_packet_socket lo
"$IW_TOOL" udp 127.0.0.1 5000 127.0.0.1 6000 5
line=$(next_status_line 40)
assert_status_ends "$line" "program start"
