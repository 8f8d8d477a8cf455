# With IDLE_TIMEOUT=0 the daemon goes to sleep at once: it logs both lines and,
# between them, how long it was idle and what last kept it awake; the state
# file receives exactly the chosen word, and the next status line names the
# idle timer's expiration. After each return it says how long the machine
# slept and what woke it: with no wake-up source moving (a fixture tree),
# "unknown".
source "$(dirname "$0")/../lib.sh"

fake_wakeup
config "IDLE_TIMEOUT=0" "SLEEP_STATE=mem"
start_daemon -F --verbose-log "${FILES[@]}" -i lo
wait_for "] Slept for "
assert_order "$LOG" "] Using sleep state mem" "] Timer expired, sleeping (mem)" \
    "] Idle for " "] Returning from sleep (mem)" "] Slept for "
grep -m1 -A1 -F "] Returning from sleep (mem)" "$LOG" | tail -n 1 |
    grep -qE "\] Slept for [0-9] s; woken by unknown\$" ||
    fail "the line after the first return: $(grep -m1 -A1 -F "] Returning from sleep (mem)" "$LOG")"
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
