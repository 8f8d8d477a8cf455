# A normal start logs its lines in order, each with a timestamp; without a
# configured sleep state the first word is used, with one the configured word.
source "$(dirname "$0")/../lib.sh"

start_daemon -F "${FILES[@]}"
wait_for "No sleep state chosen"
assert_order "$LOG" "] Log file open" "] Service starting" \
    "] Available sleep states: freeze mem disk" "] WARNING - No sleep state chosen, using freeze"
assert_timestamped "$LOG"
[ "$(cat "$PIDFILE")" = "$DAEMON_PID" ] || fail "pid file does not hold $DAEMON_PID"
kill -TERM "$DAEMON_PID"
wait_for_exit
[ "$EXIT_STATUS" -eq 0 ] || fail "exit status $EXIT_STATUS"

# Words separated by runs of blanks, tabs and newlines; the second one chosen.
rm -f "$LOG"
put "$T/state" '  freeze\t\tmem \n\n disk  '
config "SLEEP_STATE=mem"
start_daemon -F "${FILES[@]}"
wait_for "Using sleep state"
assert_order "$LOG" "] Log file open" "] Service starting" \
    "] Available sleep states: freeze mem disk" "] Using sleep state mem"
[ "$(count_lines "No sleep state chosen")" -eq 0 ] || fail "a warning although a state was chosen"
assert_timestamped "$LOG"
kill -INT "$DAEMON_PID"
wait_for_exit
[ "$EXIT_STATUS" -eq 0 ] || fail "exit status $EXIT_STATUS"
