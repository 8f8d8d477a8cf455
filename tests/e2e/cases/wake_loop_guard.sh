# With WAKE_LOOP_GUARD=yes, three sleeps in a row that each end at once (the
# fixture state file takes the word and returns, like a machine that wakes
# straight away) stop sleeping for 30 minutes, said in a warning and counted
# in the metrics. Without the key the daemon goes on sleeping.
source "$(dirname "$0")/../lib.sh"

prom=$T/idlewarden.prom
mkdir "$T/status"
config "IDLE_TIMEOUT=0" "SLEEP_STATE=mem" "WAKE_LOOP_GUARD=yes" "METRICS_FILE=$prom" \
    "STATUS_FILE=$T/status/status.json"
start_daemon -F "${FILES[@]}" -i lo
wait_for "] WARNING - The machine woke within 10 s after 3 sleeps in a row, not sleeping until "
[ "$(count_lines "] Returning from sleep (mem)")" -eq 3 ] ||
    fail "$(count_lines "] Returning from sleep (mem)") sleeps before the guard, not 3"
grep -F "] Watching " "$LOG" | grep -qF "; wake-loop guard" ||
    fail "the Watching line does not name the guard"
until_text=$(sed -n 's/.*not sleeping until \(.*\)$/\1/p' "$LOG")
until_s=$(date -d "$(awk '{ print $2, $3, $4, $5 }' <<<"$until_text")" +%s) ||
    fail "'$until_text' is no time"
left=$((until_s - $(date +%s)))
[ "$left" -gt 1750 ] && [ "$left" -le 1800 ] || fail "held off until $until_text, $left s from now"
assert_order "$LOG" "] Returning from sleep (mem)" "] WARNING - The machine woke within 10 s"
# The status says until when, and puts the next sleep no earlier.
wait_for_status '.not_sleeping.reason' '"wake_loop_guard"'
status_json "(.not_sleeping.until - $until_s | fabs) < 2 and .idle.sleeps_at >= $until_s - 1" |
    grep -qx true || fail "the status file: $(status_json '{not_sleeping, idle}')"
status_command "${FILES[@]}"
grep -qx "Not sleeping before $(date -d "@$until_s" +%H:%M): wake-loop guard." "$T/status.out" ||
    fail "--status said: $(cat "$T/status.out")"
# Some passes of the loop later, still no further sleep.
put "$T/state" ''
sleep 3
[ "$(count_lines "] Timer expired")" -eq 3 ] || fail "slept again while the guard held"
[ ! -s "$T/state" ] || fail "state file holds '$(cat "$T/state")'"
wait_for_file -s "$prom" || fail "no metrics file"
for _ in $(seq 1 100); do
    grep -qx "idlewarden_wake_loop_guard_total 1" "$prom" && break
    sleep 0.1
done
grep -qx "idlewarden_wake_loop_guard_total 1" "$prom" ||
    fail "metrics: $(grep wake_loop "$prom")"
kill -TERM "$DAEMON_PID"
wait_for_exit 5

# Without the key: more than three sleeps and no warning.
: >"$LOG"
put "$T/state" 'freeze mem disk\n'
config "IDLE_TIMEOUT=0" "SLEEP_STATE=mem"
start_daemon -F "${FILES[@]}" -i lo
wait_for "] Returning from sleep (mem)" "$LOG" 20 5
[ "$(count_lines "woke within")" -eq 0 ] || fail "the guard held without its key"
