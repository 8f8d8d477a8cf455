# A burst of important frames holds the idle timer only while it lasts: the
# frames that queue during the pause after the first one are judged together,
# so the status line's idle time grows from about a second after the burst,
# where reading them one by one with a pause each restarted the timer for
# minutes.
source "$(dirname "$0")/../lib.sh"

start_on_veth
start=$(now_ms)
"$IW_TOOL" inject iwb 777 22 500
# The first status line comes 30 s after the loop began, less than a second
# before the burst: at least 25 s of it must be idle.
line=$(next_status_line 40)
assert_status_ends "$line" "important network traffic (src ip 10.9.0.1, src port 777, dst port 22)"
idle=$(sed -n 's/.*] Idle timer \([0-9.]*\) \/ 15 min.*/\1/p' <<<"$line")
awk -v i="$idle" 'BEGIN { exit !(i >= 0.4) }' ||
    fail "idle for only $idle min $(( ($(now_ms) - start) / 1000 )) s after a burst: $line"
wait_for_frames_read 5
