# A dry run with IDLE_TIMEOUT=0 reaches the timer's end on nearly every pass,
# logs the dry-run line in place of the two sleep lines each time, and leaves
# the state file byte for byte as it was, even one that cannot be written.
source "$(dirname "$0")/../lib.sh"

cp "$T/state" "$T/state.before"
# Read-only in the namespace: a normal start stops at the write probe ...
mount -o remount,bind,ro /sys/power/state
config "IDLE_TIMEOUT=0" "SLEEP_STATE=mem"
start_daemon -F "${FILES[@]}" -i lo
wait_for_exit 10
wait_for "] ERROR - Cannot open /sys/power/state for writing, exiting early"

# ... while a dry run starts, says so, and never sleeps.
: >"$LOG"
start_daemon -F --dry-run "${FILES[@]}" -i lo
wait_for "] Timer expired, not sleeping (mem): dry run" "$LOG" 10 3
assert_order "$LOG" "] Service starting" "] Using sleep state mem" "] Watching " \
    "] Timer expired, not sleeping (mem): dry run"
grep -F "] Watching " "$LOG" | grep -qF "; dry run" || fail "the Watching line does not say dry run"
[ "$(count_lines "Timer expired, sleeping")" -eq 0 ] || fail "a dry run logged a sleep"
[ "$(count_lines "Returning from sleep")" -eq 0 ] || fail "a dry run logged a return from sleep"
kill -TERM "$DAEMON_PID"
wait_for_exit 5
cmp -s "$T/state" "$T/state.before" || fail "the state file changed: $(od -c "$T/state")"

# The key does the same as the option, on a writable state file.
mount -o remount,bind,rw /sys/power/state
: >"$LOG"
config "IDLE_TIMEOUT=0" "SLEEP_STATE=mem" "DRY_RUN=yes"
start_daemon -F --verbose-log "${FILES[@]}" -i lo
wait_for "] Timer expired, not sleeping (mem): dry run" "$LOG" 10 3
[ "$(count_lines "Timer expired, sleeping")" -eq 0 ] || fail "DRY_RUN=yes logged a sleep"
cmp -s "$T/state" "$T/state.before" || fail "the state file changed: $(od -c "$T/state")"
line=$(next_status_line 40)
assert_status_ends "$line" "idle timer expiration"
assert_timestamped "$LOG"
