# With IDLE_TIMEOUT=0 the daemon goes to sleep at once: it logs both lines and,
# between them, how long it was idle and what last kept it awake; the state
# file receives exactly the chosen word, and the next status line names the
# idle timer's expiration.
source "$(dirname "$0")/../lib.sh"

config "IDLE_TIMEOUT=0" "SLEEP_STATE=mem"
start_daemon -F --verbose-log "${FILES[@]}" -i lo
wait_for "] Returning from sleep (mem)"
assert_order "$LOG" "] Using sleep state mem" "] Timer expired, sleeping (mem)" \
    "] Idle for " "] Returning from sleep (mem)"
# The first sleep follows the start within the first pass or two.
grep -m1 -F "] Idle for " "$LOG" | grep -qE "\] Idle for [0-9] s; last activity: program start at [0-9]{2}:[0-9]{2}:[0-9]{2}\$" ||
    fail "the first idle line: $(grep -m1 -F "] Idle for " "$LOG")"
[ "$(count_lines "] Idle for ")" -eq "$(count_lines "] Timer expired, sleeping (mem)")" ] ||
    fail "not one idle line for each sleep"
[ "$(od -An -c "$T/state" | tr -d ' ')" = "mem" ] ||
    fail "state file holds '$(od -An -c "$T/state")' instead of exactly mem"
line=$(next_status_line 40)
assert_status_ends "$line" "idle timer expiration"
assert_timestamped "$LOG"
