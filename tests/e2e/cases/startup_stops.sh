# The three start-up stops: a power state file holding no word, one that cannot
# be opened for writing, and none at all. Each logs its error line and the
# shutdown lines, shows the error on standard error too, removes the pid file
# and ends with status 1.
source "$(dirname "$0")/../lib.sh"

expect_stop() {
    local error=$1
    rm -f "$LOG"
    start_daemon -F "${FILES[@]}"
    wait_for_exit
    [ "$EXIT_STATUS" -eq 1 ] || fail "exit status $EXIT_STATUS after '$error'"
    grep -qxF "idlewarden: ERROR - $error" "$T/stderr" ||
        fail "standard error does not show '$error'"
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
