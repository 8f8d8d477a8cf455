# A gap of more than five seconds in the daemon's clock (here: the process held
# stopped for seven) restarts the idle timer, and the status line keeps the
# reason that was last recorded.
source "$(dirname "$0")/../lib.sh"

put "$T/ports" '22\n'
start_daemon -F --verbose-log "${FILES[@]}" -i lo
wait_for "No sleep state chosen"
wait_for_packet_socket lo
sleep 0.5
"$IW_TOOL" udp 127.0.0.1 999 127.0.0.1 22
sleep 2
kill -STOP "$DAEMON_PID"
sleep 7
kill -CONT "$DAEMON_PID"
wait_for "] Suspend detected, resetting timer" "$LOG" 5
line=$(next_status_line 40)
assert_status_ends "$line" "important network traffic (src ip 127.0.0.1, src port 999, dst port 22)"
# The timer restarted on the wake-up: well under the ~30 s since start.
case "$line" in *"Idle timer 0.3 / 15"* | *"Idle timer 0.4 / 15"*) ;; *) fail "idle time not restarted: $line" ;; esac
