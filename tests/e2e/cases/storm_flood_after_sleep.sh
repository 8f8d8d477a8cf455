# A flood of important frames right after a sleep: the drain of the socket that
# follows each sleep is bounded, so the daemon keeps answering while three
# senders keep its queue full, and SIGTERM sent during the flood ends it within
# a second.
source "$(dirname "$0")/../lib.sh"

veth_pair
put "$T/ports" '22\n'
config "IDLE_TIMEOUT=0" "SLEEP_STATE=mem"
start_daemon -F "${FILES[@]}" -i iwa
wait_for_packet_socket iwa
wait_for "] Returning from sleep (mem)"
senders=()
for i in 1 2 3; do
    "$IW_TOOL" stream iwb 8 to:22 >"$T/sent$i" &
    senders+=($!)
done
# A sleep while the flood is on, so that a drain has begun behind it.
wait_for "] Returning from sleep (mem)" "$LOG" 5 $(($(count_lines "] Returning from sleep (mem)") + 1))
opened=$(count_lines "] Log file open")
kill -USR1 "$DAEMON_PID"
kill -USR2 "$DAEMON_PID"
wait_within 1 "] Log file open" "$LOG" $((opened + 1))
stop_within 1
assert_order "$LOG" "] Log file open" "] Closing log file" "] Log file open" "] Service stopping" "] Closing log file"
wait "${senders[@]}"
for i in 1 2 3; do
    [ "$(cat "$T/sent$i")" -gt 10000 ] || fail "sender $i sent only $(cat "$T/sent$i") frames"
done
