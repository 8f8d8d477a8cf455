# SIGHUP reads the configuration and the list files again: a port added to
# the ports file counts without a restart, a new ETH_INTERFACE moves the
# packet socket to it, and a configuration with a mistake is not taken.
source "$(dirname "$0")/../lib.sh"

veth_pair
ip link add iwc type veth peer name iwd
ip link set iwc up
ip link set iwd up
put "$T/ports" '22\n'
config "ETH_INTERFACE=iwa"
start_daemon -F --verbose-log "${FILES[@]}"
wait_for "] Watching ports 22 on iwa;"
wait_for_packet_socket iwa

# A port more.
put "$T/ports" '22\n445\n'
kill -HUP "$DAEMON_PID"
wait_for "] Configuration reloaded"
wait_for "] Watching ports 22 445 on iwa;"
assert_order "$LOG" "] Closing log file" "] Log file open" "] Configuration reloaded" \
    "] Watching ports 22 445 on iwa;"
"$IW_TOOL" inject iwb 777 445
wait_for_frames_read
line=$(next_status_line 40)
assert_status_ends "$line" "important network traffic (src ip 10.9.0.1, src port 777, dst port 445)"

# Another interface: frames on the old one no longer count.
config "ETH_INTERFACE=iwc"
kill -HUP "$DAEMON_PID"
wait_for "] Watching ports 22 445 on iwc;"
wait_for_packet_socket iwc
"$IW_TOOL" inject iwd 778 22
wait_for_frames_read
"$IW_TOOL" inject iwb 779 22
line=$(next_status_line 40)
assert_status_ends "$line" "important network traffic (src ip 10.9.0.1, src port 778, dst port 22)"

# A mistake: the settings in force stay, and the log says why.
config "ETH_INTERFACE=iwa" "IDLE_TIMEOUT=soon"
kill -HUP "$DAEMON_PID"
wait_for "] ERROR - Configuration not reloaded: 1 problem, see above"
grep -qF "] WARNING - $T/config:2: IDLE_TIMEOUT value 'soon' is not a number, using 0" "$LOG" ||
    fail "the mistake was not named"
[ "$(count_lines "] Watching ")" -eq 3 ] || fail "a refused configuration logged a Watching line"
[ "$(count_lines "] Configuration reloaded")" -eq 2 ] || fail "a refused configuration was taken"
line=$(next_status_line 40)
case "$line" in *"] Idle timer "*" / 15 min, last reset for "*) ;; *) fail "the settings changed: $line" ;; esac
kill -TERM "$DAEMON_PID"
wait_for_exit
[ "$EXIT_STATUS" -eq 0 ] || fail "exit status $EXIT_STATUS"
