# With IDLE_TIMEOUT=0 the daemon goes to sleep at once: it logs both lines, the
# state file receives exactly the chosen word, and the next status line names
# the idle timer's expiration.
source "$(dirname "$0")/../lib.sh"

config "IDLE_TIMEOUT=0" "SLEEP_STATE=mem"
start_daemon -F --verbose-log "${FILES[@]}" -i lo
wait_for "] Returning from sleep (mem)"
assert_order "$LOG" "] Using sleep state mem" "] Timer expired, sleeping (mem)" \
    "] Returning from sleep (mem)"
[ "$(od -An -c "$T/state" | tr -d ' ')" = "mem" ] ||
    fail "state file holds '$(od -An -c "$T/state")' instead of exactly mem"
line=$(next_status_line 40)
assert_status_ends "$line" "idle timer expiration"
assert_timestamped "$LOG"
