# A gap of more than five seconds in the daemon's clock beyond the wait it
# planned (here: the process held stopped for seven) restarts the idle timer,
# and the status line keeps the reason that was last recorded. A real suspend
# also shows in the time the machine spent suspended; the virtual-machine test
# makes one.
source "$(dirname "$0")/../lib.sh"

put "$T/ports" '22\n'
# A round of checks every second (an empty hold directory is one) keeps each
# wait to a second, so that seven seconds held still are a gap.
mkdir -m 0755 "$T/hold"
config "HOLD_DIR=$T/hold" "BUSY_CHECK_PERIOD=1"
start_daemon -F --verbose-log "${FILES[@]}" -i lo
wait_for "No sleep state chosen"
wait_for_packet_socket lo
"$IW_TOOL" udp 127.0.0.1 999 127.0.0.1 22
wait_for_frames_read
kill -STOP "$DAEMON_PID"
# The gap itself: real time has to pass while the daemon is held.
sleep 7
kill -CONT "$DAEMON_PID"
resumed=$(date +%s.%N)
wait_for "] Suspend detected, resetting timer" "$LOG" 5
line=$(next_status_line 40)
seen=$(date +%s.%N)
assert_status_ends "$line" "important network traffic (src ip 127.0.0.1, src port 999, dst port 22)"
# The timer restarted on the wake-up: it shows no more than the time since the
# daemon was let go (the status line rounds to 0.1 min, 3 s either way), where
# an unrestarted one would also count the 7 s it was held and the time before.
idle=$(sed -n 's/.*] Idle timer \([0-9.]*\) \/ 15 min.*/\1/p' <<<"$line")
awk -v idle="$idle" -v seen="$seen" -v resumed="$resumed" \
    'BEGIN { exit !(idle != "" && idle * 60 <= seen - resumed + 3.01) }' ||
    fail "idle time not restarted: $line (shown $idle min, $seen - $resumed s since the wake-up)"
