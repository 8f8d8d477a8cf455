# The status file names what last reset the idle timer, with its details: an
# important frame (its source and ports), an open connection (its peer and
# port), a load check (the measured value and the threshold); --status says
# the same in words, and each check that is on shows its last verdict.
source "$(dirname "$0")/../lib.sh"
command -v jq >/dev/null || e2e_unavailable "jq is missing"
mkdir "$T/status"

# stop: ends the daemon started last and readies the state fixture for the next.
stop() {
    kill -TERM "$DAEMON_PID"
    wait_for_exit 5
    put "$T/state" 'freeze mem disk\n'
    rm -f "$T/status/status.json"
}

# Important traffic: a frame from 10.9.0.1:777 to the listed port 22.
veth_pair
put "$T/ports" '22\n'
config "STATUS_FILE=$T/status/status.json"
start_daemon -F "${FILES[@]}" -i iwa
wait_for_packet_socket iwa
wait_for_file -s "$T/status/status.json" || fail "no status file"
"$IW_TOOL" inject iwb 777 22
wait_for_status '.last_reset.reason' '"important_traffic"'
[ "$(status_json '.last_reset.details')" = '{"port":22,"source":"10.9.0.1","source_port":777}' ] ||
    fail "details $(status_json '.last_reset.details')"
[ "$(status_json '.last_reset.text')" = '"important network traffic (src ip 10.9.0.1, src port 777, dst port 22)"' ] ||
    fail "text $(status_json '.last_reset.text')"
[ "$(status_json '.recent_traffic[0] | [.address, .port, .local_port, .frames]')" = '["10.9.0.1",777,22,1]' ] ||
    fail "recent traffic $(status_json '.recent_traffic')"
status_command "${FILES[@]}"
grep -qxE 'Last activity [0-9:]{8}: important traffic 10\.9\.0\.1:777 -> :22\.' "$T/status.out" ||
    fail "--status said: $(cat "$T/status.out")"
# Seen from an SSH session that comes from that address, --status says so.
SSH_CONNECTION="10.9.0.1 777 10.9.0.2 22" status_command "${FILES[@]}"
grep -qxE 'Last activity [0-9:]{8}: important traffic 10\.9\.0\.1:777 -> :22 \(that is this SSH session\)\.' "$T/status.out" ||
    fail "--status over SSH said: $(cat "$T/status.out")"
stop

# An open connection to the listed port, found by the connection check.
config "STATUS_FILE=$T/status/status.json" "CONNECTION_CHECKING=enabled" "BUSY_CHECK_PERIOD=1"
hold_tcp 127.0.0.1 22
start_daemon -F "${FILES[@]}" -i iwa
wait_for_status '.last_reset.reason' '"open_connection"'
[ "$(status_json '.last_reset.details')" = "{\"local_port\":22,\"peer\":\"127.0.0.1\",\"peer_port\":$CLIENT_PORT}" ] ||
    fail "details $(status_json '.last_reset.details')"
wait_for_status '.checks.connection.verdict' '"busy"'
status_command "${FILES[@]}"
grep -qxE "Last activity [0-9:]{8}: open connection 127\\.0\\.0\\.1:$CLIENT_PORT -> :22\\." "$T/status.out" ||
    fail "--status said: $(cat "$T/status.out")"
grep -qE '^Open-connection check: busy: open connection \(src ip 127\.0\.0\.1' "$T/status.out" ||
    fail "--status said: $(cat "$T/status.out")"
kill "$HOLD_PID"
stop

# A load check: the CPU busy half the time, against a threshold of 5 %.
fake_proc
busy_cpu
config "STATUS_FILE=$T/status/status.json" "CPU_CHECKING=enabled" "BUSY_CHECK_PERIOD=1"
start_daemon -F "${FILES[@]}" -i lo
wait_for_status '.last_reset.reason' '"cpu_usage"'
wait_for_status '.last_reset.details | [.values.value, .threshold, .unit]' '[50,5,"%"]'
wait_for_status '.checks.cpu | [.verdict, .values.value, .threshold]' '["busy",50,5]'
status_command "${FILES[@]}"
grep -qxE 'Last activity [0-9:]{8}: CPU usage threshold exceeded: 50 % against 5 %\.' "$T/status.out" ||
    fail "--status said: $(cat "$T/status.out")"
grep -qxE 'CPU check: 50 % \(threshold 5 %\), busy at [0-9:]{8}\.' "$T/status.out" ||
    fail "--status said: $(cat "$T/status.out")"
