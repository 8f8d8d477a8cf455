# Some hundred loop passes under valgrind's memcheck, with every check enabled
# and busy, frames (important ones and others), a sleep on every pass and log
# rotations: no memory error, no
# leak, and the daemon's descriptor count stays the same throughout.
source "$(dirname "$0")/../lib.sh"

command -v valgrind >/dev/null || e2e_unavailable "valgrind is missing"
fake_proc
busy_cpu
busy_disk
busy_net
busy_user
veth_pair
put "$T/ports" '22\n'
config "IPV6_TRAFFIC=enabled" "USER_CHECKING=enabled" "CPU_CHECKING=enabled" "DISK_CHECKING=enabled" \
    "NET_CHECKING=enabled" "BUSY_CHECK_PERIOD=1" "IDLE_TIMEOUT=0" "SLEEP_STATE=mem"
IN_ROOT=(valgrind --quiet --error-exitcode=99 --leak-check=full
    --show-leak-kinds=definite,indirect,possible --errors-for-leak-kinds=definite,indirect,possible
    --log-file="$T/valgrind.log")
start_daemon -F --verbose-log "${FILES[@]}" -i iwa
wait_for "] Watching " "$LOG" 60
wait_for_packet_socket iwa

# The daemon's descriptors below 1000 (valgrind keeps most of its own above),
# at the quietest of a dozen looks over 1.2 s: a user check in progress holds
# its pipe for a moment, and there is a second or more between two checks.
own_fds() {
    local least=1000000 n i
    for ((i = 0; i < 12; i++)); do
        n=$(find "$PROC/$DAEMON_PID/fd" -mindepth 1 -maxdepth 1 -printf '%f\n' | awk '$1 < 1000' | wc -l)
        ((n < least)) && least=$n
        sleep 0.1
    done
    echo "$least"
}
fds=$(own_fds)
for ((round = 0; round < 10; round++)); do
    # Unimportant frames that reach the daemon: one pass, and a sleep, each.
    "$IW_TOOL" stream iwb 0.5 ipv6-options 100 >/dev/null
    "$IW_TOOL" inject iwb 777 22
    opened=$(count_lines "] Log file open")
    kill -USR1 "$DAEMON_PID"
    kill -USR2 "$DAEMON_PID"
    wait_for "] Log file open" "$LOG" 20 $((opened + 1))
    now_fds=$(own_fds)
    [ "$now_fds" -eq "$fds" ] || fail "descriptors went from $fds to $now_fds in round $round: $(ls -l "$PROC/$DAEMON_PID/fd")"
done
wait_for_frames_read 30
passes=$(count_lines "] Returning from sleep (mem)")
[ "$passes" -ge 200 ] || fail "only $passes passes slept"
kill -TERM "$DAEMON_PID"
wait_for_exit 60
echo "valgrind: $passes passes with a sleep, 10 rotations; exit status $EXIT_STATUS"
[ "$EXIT_STATUS" -eq 0 ] || { cat "$T/valgrind.log" >&2; fail "exit status $EXIT_STATUS under valgrind"; }
[ ! -s "$T/valgrind.log" ] || { cat "$T/valgrind.log" >&2; fail "valgrind reported something"; }
assert_order "$LOG" "] Watching " "] Returning from sleep (mem)" "] Service stopping" "] Closing log file"
