# With USER_SOURCE=logind the user check counts logind's user sessions: a
# remote one idle for less than the limit keeps the machine awake and is named
# in the status file and the status line; a greeter and a cron job never
# count; once the remote session's idle hint is older than the limit, nothing
# counts and the machine sleeps when the timer runs out.
source "$(dirname "$0")/../lib.sh"

private_system_bus
now=$(date +%s)
minutes_ago() { echo $(((now - $1 * 60) * 1000000)); }
put "$T/sessions" "c1|115|gdm|seat0|greeter|tty1||no|0\nc2|0|root|||background|||no|0\nc3|1000|bob||user|pts/0|192.0.2.7|yes|$(minutes_ago 30)\n"
start_fake_logind sessions
mkdir "$T/status"
config "USER_CHECKING=enabled" "USER_SOURCE=logind" "USER_IDLE_LIMIT=60" "BUSY_CHECK_PERIOD=1" \
    "IDLE_TIMEOUT=1" "STATUS_FILE=$T/status/status.json"
start_daemon -F --verbose-log "${FILES[@]}" -i lo
wait_for "] Watching " "$LOG"
grep -F "] Watching " "$LOG" | grep -qF "; user check (logind, idle limit 60 min);" ||
    fail "the Watching line does not name the source: $(grep -F '] Watching ' "$LOG")"
wait_for_status '.last_reset.text' '"user logged on (bob from 192.0.2.7, pts/0)"'
wait_for_status '.checks.user.verdict' '"busy"'
[ "$(status_json '.last_reset.details.session == {"user":"bob","seat":"","remote_host":"192.0.2.7","tty":"pts/0"}')" = true ] ||
    fail "the session's details: $(status_json '.last_reset.details')"
[ "$(status_json '.last_reset.details.users')" = 1 ] || fail "counted $(status_json '.last_reset.details.users')"
grep -q "^GetAll c1$" "$T/logind.calls" || fail "the greeter's properties were not asked"

# Bob's idle hint is now two hours old.
put "$T/sessions" "c1|115|gdm|seat0|greeter|tty1||no|0\nc2|0|root|||background|||no|0\nc3|1000|bob||user|pts/0|192.0.2.7|yes|$(minutes_ago 120)\n"
wait_for_status '.checks.user.verdict' '"idle"'
[ "$(status_json '.checks.user.culprit')" = null ] || fail "culprit $(status_json '.checks.user.culprit')"
line=$(next_status_line 40)
assert_status_ends "$line" "user logged on (bob from 192.0.2.7, pts/0)"
case "$line" in *"] Idle timer 0.0 / 1 min"*) fail "the timer was kept reset: $line" ;; esac
wait_for "] Returning from sleep (freeze)" "$LOG" 90
[ "$(cat "$T/state")" = freeze ] || fail "state file holds '$(cat "$T/state")'"
[ "$(count_lines "Cannot ask logind")" -eq 0 ] || fail "asking logind failed"
[ "$(count_lines "ListSessions" "$T/logind.calls")" -ge 3 ] || fail "logind was not asked every round"
