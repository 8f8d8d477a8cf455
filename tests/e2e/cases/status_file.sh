# The status file while the daemon runs and sleeps again and again: a reader
# that reads it in a loop only ever sees whole JSON documents, and after a
# sleep into the fixture state file it tells the sleep; --status answers
# with status 0 while the daemon runs and 3 once it has stopped.
source "$(dirname "$0")/../lib.sh"
command -v jq >/dev/null || e2e_unavailable "jq is missing"

mkdir "$T/status"
status=$T/status/status.json
(
    while :; do
        if text=$(cat "$status" 2>/dev/null); then
            if printf '%s' "$text" | jq -e '.version == 1' >/dev/null 2>&1; then
                echo ok >>"$T/reads"
                printf '%s' "$text" | md5sum >>"$T/versions"
            else
                printf '%s\n----\n' "$text" >>"$T/partial"
            fi
        fi
    done
) &
reader=$!

fake_wakeup
config "IDLE_TIMEOUT=0" "SLEEP_STATE=mem" "STATUS_FILE=$status"
start_daemon -F "${FILES[@]}" -i lo
wait_for "] Returning from sleep (mem)" "$LOG" 30 8
wait_for_status '.last_sleep.state' '"mem"'
[ "$(status_json '.daemon.pid')" = "$DAEMON_PID" ] || fail "pid $(status_json '.daemon.pid')"
[ "$(status_json '.daemon.settings.sleep_state')" = '"mem"' ] || fail "sleep state"
[ "$(status_json '.last_sleep.woken_by')" = '"unknown"' ] || fail "woken by $(status_json '.last_sleep')"
[ "$(status_json '.last_reset.reason')" = '"idle_timer_expiration"' ] || fail "reason $(status_json '.last_reset')"
[ "$(status_json '.idle.timeout_seconds')" = 0 ] || fail "timeout"
status_json '.last_sleep.seconds >= 0 and .last_sleep.at > 0' | grep -qx true || fail "last sleep $(status_json '.last_sleep')"

status_command "${FILES[@]}"
[ "$EXIT_STATUS" -eq 0 ] || fail "--status exited with $EXIT_STATUS: $(cat "$T/status.out" "$T/status.err")"
grep -qE '^Awake: idle [0-9]+ s of 0 s; sleeps at [0-9]{2}:[0-9]{2} unless something happens\.$' "$T/status.out" ||
    fail "--status said: $(cat "$T/status.out")"
grep -qxE 'Last sleep: [0-9]{2}:[0-9]{2} to [0-9]{2}:[0-9]{2} \([0-9]+ s, mem\), woken by unknown\.' "$T/status.out" ||
    fail "--status said: $(cat "$T/status.out")"
status_command --json "${FILES[@]}"
[ "$EXIT_STATUS" -eq 0 ] || fail "--status --json exited with $EXIT_STATUS"
jq -e ".daemon.pid == $DAEMON_PID" "$T/status.out" >/dev/null || fail "--status --json printed: $(head -c 300 "$T/status.out")"

kill -TERM "$DAEMON_PID"
wait_for_exit 5
kill "$reader"
wait "$reader" 2>/dev/null || true
[ ! -e "$T/partial" ] || fail "a reader saw a partial file: $(head -c 2000 "$T/partial")"
versions=$(sort -u "$T/versions" | wc -l)
[ "$versions" -ge 3 ] || fail "the reader saw only $versions versions in $(wc -l <"$T/reads") reads"
[ "$(stat -c %a "$status")" = 644 ] || fail "mode $(stat -c %a "$status")"
[ "$(ls -A "$T/status")" = status.json ] || fail "left behind: $(ls -A "$T/status")"

status_command "${FILES[@]}"
[ "$EXIT_STATUS" -eq 3 ] || fail "--status exited with $EXIT_STATUS after the stop"
[ "$(cat "$T/status.out")" = "Not running." ] || fail "--status said: $(cat "$T/status.out")"
