# A ports list too long for the in-kernel filter is warned about, by
# --check-config (which then fails) and at start-up, and its ports still count.
source "$(dirname "$0")/../lib.sh"

# 3000 ports, none next to another: 3000 ranges, far more than one program holds.
seq 10000 2 15998 >"$T/ports"
echo 22 >>"$T/ports"
warning="WARNING - The ports list is too long for the in-kernel filter (3001 ranges), every frame is judged in the daemon"

set +e
"$IDLEWARDEN" --check-config "${FILES[@]}" >"$T/stdout" 2>"$T/stderr"
status=$?
set -e
[ "$status" -eq 1 ] || fail "--check-config exited with $status on a ports list the filter cannot hold"
[ "$(count_lines "idlewarden: $warning" "$T/stderr")" -eq 1 ] ||
    fail "--check-config did not warn once: $(cat "$T/stderr")"

start_daemon -F --verbose-log "${FILES[@]}"
wait_for "$warning"
wait_for_packet_socket
"$IW_TOOL" udp 127.0.0.1 999 127.0.0.1 15998
line=$(next_status_line 40)
assert_status_ends "$line" "important network traffic (src ip 127.0.0.1, src port 999, dst port 15998)"
[ "$(count_lines "$warning")" -eq 1 ] || fail "the warning was logged more than once"
