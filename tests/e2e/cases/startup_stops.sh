# The three start-up stops: a power state file holding no word, one that cannot
# be opened for writing, and none at all. Each logs its error line and the
# shutdown lines, removes the pid file and ends with status 0.
source "$(dirname "$0")/../lib.sh"

expect_stop() {
    local error=$1
    rm -f "$LOG"
    start_daemon -F "${FILES[@]}"
    wait_for_exit
    [ "$EXIT_STATUS" -eq 0 ] || fail "exit status $EXIT_STATUS after '$error'"
    assert_order "$LOG" "] Log file open" "] Service starting" "] ERROR - $error" \
        "] Service stopping" "] Closing log file"
    [ "$(count_lines "Available sleep states")" -eq 0 ] || fail "went on after '$error'"
    assert_timestamped "$LOG"
    [ ! -e "$PIDFILE" ] || fail "pid file left behind after '$error'"
}

put "$T/state" ' \n\t\n'
expect_stop "No supported sleep states available, exiting early"

put "$T/state" 'freeze mem\n'
mount -o remount,bind,ro /sys/power/state
expect_stop "Cannot open /sys/power/state for writing, exiting early"
[ "$(cat "$T/state")" = "freeze mem" ] || fail "the read-only state file changed"

umount /sys/power/state
rm /sys/power/state
expect_stop "Could not successfully check /sys/power/state for supported sleep states, exiting early"
