# A connection opened while the daemon runs is found within a round of it,
# also when the rounds before had nothing to look for: in the case's own
# network namespace no connection is opened before it, so the namespace's TCP
# counters stand still and those rounds do not ask the kernel.
source "$(dirname "$0")/../lib.sh"
command -v jq >/dev/null || e2e_unavailable "jq is missing"

veth_pair
mkdir "$T/status"
put "$T/ports" '22\n'
config "CONNECTION_CHECKING=enabled" "BUSY_CHECK_PERIOD=1" "STATUS_FILE=$T/status/status.json"
start_daemon -F "${FILES[@]}" -i iwa
wait_for "] Watching " "$LOG"
wait_for_file -s "$T/status/status.json" || fail "no status file"
# Rounds without a connection: nothing tells them from outside, so give them
# the time of a few.
sleep 3
[ "$(status_json '.last_reset.reason')" != '"open_connection"' ] ||
    fail "an open connection before there was one: $(status_json '.last_reset')"
hold_tcp 127.0.0.1 22
wait_for_status '.last_reset.reason' '"open_connection"' 3
[ "$(status_json '.last_reset.details.peer_port')" = "$CLIENT_PORT" ] ||
    fail "another connection found: $(status_json '.last_reset')"
[ "$(count_lines "WARNING - Cannot list open TCP connections")" -eq 0 ] || fail "the connection check failed"
