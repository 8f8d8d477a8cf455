# A 60 s flood of unimportant frames, some of which the kernel drops and some of
# which reach the daemon (IPv6 frames with three extension headers, more than
# the kernel's filter walks): its resident memory and its descriptors afterwards are what
# they were before, and it still answers and stops cleanly.
source "$(dirname "$0")/../lib.sh"

# In the sanitizer build, freed memory is to be reused at once, as without it,
# rather than held back to catch late uses; leaks are still found at exit.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=0:thread_local_quarantine_size_kb=0"
veth_pair
put "$T/ports" '22\n'
config "IPV6_TRAFFIC=enabled"
start_daemon -F --verbose-log "${FILES[@]}" -i iwa
wait_for_packet_socket iwa
wait_for "] Watching "
# A short flood and a status line first, so that whatever the first frames and
# the first status line bring into memory is in place.
"$IW_TOOL" stream iwb 2 ipv6-options >/dev/null
wait_for_frames_read
next_status_line 40 >/dev/null
rss_before=$(proc_status "$DAEMON_PID" VmRSS)
fds_before=$(fd_count "$DAEMON_PID")
statuses=$(count_lines "] Idle timer ")
"$IW_TOOL" stream iwb 60 ipv6-options >"$T/sent6" &
sender=$!
"$IW_TOOL" flood iwb 60 >"$T/sent4"
wait "$sender"
wait_for_frames_read
rss_after=$(proc_status "$DAEMON_PID" VmRSS)
fds_after=$(fd_count "$DAEMON_PID")
echo "flood: $(cat "$T/sent6") IPv6 and $(cat "$T/sent4") IPv4 frames; VmRSS $rss_before -> $rss_after kB; descriptors $fds_before -> $fds_after"
[ "$(cat "$T/sent6")" -gt 100000 ] || fail "only $(cat "$T/sent6") IPv6 frames were sent"
[ "$rss_after" -eq "$rss_before" ] || fail "VmRSS went from $rss_before kB to $rss_after kB"
[ "$fds_after" -eq "$fds_before" ] || fail "descriptors went from $fds_before to $fds_after"
# Status lines came during the flood (one every 30 s), for no reason but the start.
[ "$(count_lines "] Idle timer ")" -gt "$statuses" ] || fail "no status line during the flood"
[ "$(count_lines "] Idle timer ")" -eq "$(count_lines ", last reset for program start")" ] ||
    fail "the flood reset the idle timer: $(grep -F "] Idle timer " "$LOG" | tail -n 1)"
stop_within 5
