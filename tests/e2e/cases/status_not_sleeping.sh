# What keeps the machine awake whatever its idle time, as the status file
# and --status tell it: a hold in the hold directory (and the hold check's
# line), then stay-awake hours until their end. The metrics file beside the
# status file, in a directory that only the status file's writer makes
# outside the unit, is written from the start without a warning.
source "$(dirname "$0")/../lib.sh"
command -v jq >/dev/null || e2e_unavailable "jq is missing"

mkdir "$T/hold"
: >"$T/hold/backup"
prom=$T/status/idlewarden.prom
config "IDLE_TIMEOUT=0" "SLEEP_STATE=mem" "BUSY_CHECK_PERIOD=1" "HOLD_DIR=$T/hold" \
    "STATUS_FILE=$T/status/status.json" "METRICS_FILE=$prom"
start_daemon -F "${FILES[@]}" -i lo
wait_for_status '.not_sleeping.reason' '"hold"'
[ "$(count_lines "Cannot write metrics file")" -eq 0 ] ||
    fail "the metrics file was warned about: $(grep -F "metrics file" "$LOG")"
[ -s "$prom" ] || fail "no metrics file"
[ "$(status_json '.not_sleeping.hold')" = '"backup"' ] || fail "not_sleeping: $(status_json '.not_sleeping')"
status_json '.daemon.settings.watches | index("hold") != null' | grep -qx true ||
    fail "watches: $(status_json '.daemon.settings.watches')"
[ "$(status_json '.checks.hold.verdict')" = '"busy"' ] || fail "checks: $(status_json '.checks')"
status_command "${FILES[@]}"
[ "$EXIT_STATUS" -eq 0 ] || fail "--status exited with $EXIT_STATUS: $(cat "$T/status.out" "$T/status.err")"
grep -qx "Not sleeping while hold backup is there." "$T/status.out" ||
    fail "--status said: $(cat "$T/status.out")"
grep -qxE "Hold check: busy: hold backup at [0-9]{2}:[0-9]{2}:[0-9]{2}\." "$T/status.out" ||
    fail "--status said: $(cat "$T/status.out")"
grep -qF "unless something happens" "$T/status.out" && fail "--status promises a sleep: $(cat "$T/status.out")"
[ "$(cat "$T/state")" != mem ] || fail "slept under a hold"
# The hold goes: the machine sleeps, and nothing holds it any more.
rm "$T/hold/backup"
wait_for "] Returning from sleep (mem)" "$LOG" 10
wait_for_status '.not_sleeping' 'null'
[ "$(status_json '.checks.hold.verdict')" = '"idle"' ] || fail "checks: $(status_json '.checks')"
kill -TERM "$DAEMON_PID"
wait_for_exit 5

# An hour either side of now, local time; the window may run across midnight.
: >"$LOG"
put "$T/state" 'freeze mem disk\n'
from=$(date -d '-60 min' +%H:%M)
until=$(date -d '+60 min' +%H:%M)
# The check's reason names the day of an end that is not today.
until_text=$until
[ "$(date -d '+60 min' +%F)" = "$(date +%F)" ] || until_text=$(LC_ALL=C date -d '+60 min' '+%a %H:%M')
config "IDLE_TIMEOUT=0" "SLEEP_STATE=mem" "BUSY_CHECK_PERIOD=1" "STAY_AWAKE=$from-$until" \
    "STATUS_FILE=$T/status/status.json"
start_daemon -F "${FILES[@]}" -i lo
wait_for_status '.not_sleeping.reason' '"stay_awake"'
status_command "${FILES[@]}"
grep -qx "Not sleeping before $until: stay-awake hours." "$T/status.out" ||
    fail "--status said: $(cat "$T/status.out")"
grep -qxE "Stay-awake check: busy: stay-awake hours until $until_text at [0-9]{2}:[0-9]{2}:[0-9]{2}\." \
    "$T/status.out" || fail "--status said: $(cat "$T/status.out")"
[ "$(cat "$T/state")" != mem ] || fail "slept inside the stay-awake hours"
