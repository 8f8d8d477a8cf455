# USER_SOURCE=logind with a thousand sessions, far more questions than the
# bus lets one connection wait for at once (128): every session is still
# asked about, so the one active session among 999 idle ones keeps the
# machine awake, round after round, and the bus never refuses a question.
source "$(dirname "$0")/../lib.sh"

private_system_bus
idle_since=$((($(date +%s) - 7200) * 1000000))
for ((n = 1; n < 1000; n++)); do
    echo "s$n|$((1000 + n))|user$n||user|||yes|$idle_since"
done >"$T/sessions"
echo "s1000|2000|dave||user||192.0.2.9|no|0" >>"$T/sessions"
start_fake_logind sessions
mkdir "$T/status"
config "USER_CHECKING=enabled" "USER_SOURCE=logind" "USER_IDLE_LIMIT=60" "BUSY_CHECK_PERIOD=1" \
    "IDLE_TIMEOUT=1" "STATUS_FILE=$T/status/status.json"
start_daemon -F --verbose-log "${FILES[@]}" -i lo
wait_for "] Watching " "$LOG"
wait_for_status '.last_reset.text' '"user logged on (dave from 192.0.2.9)"' 20
wait_for "ListSessions" "$T/logind.calls" 10 4
[ "$(status_json '.checks.user.verdict')" = '"busy"' ] || fail "the user check: $(status_json '.checks.user')"
[ "$(status_json '.checks.user.values.value')" = 1 ] || fail "counted $(status_json '.checks.user.values')"
[ "$(count_lines "GetAll s1000" "$T/logind.calls")" -ge 3 ] || fail "the last session was not asked about every round"
[ "$(status_json '.idle.seconds < 2')" = true ] ||
    fail "the active session did not keep the timer reset: idle $(status_json '.idle.seconds') s"
[ "$(count_lines "Cannot ask logind")" -eq 0 ] || fail "asking logind failed: $(grep -F 'Cannot ask' "$LOG")"
[ ! -s "$T/state" ] || [ "$(cat "$T/state")" = "freeze mem disk" ] || fail "the machine slept"
