# With WAKEUP_HANDSHAKE=yes the daemon reads /sys/power/wakeup_count before
# its last checks and writes the same number back before the state word. A
# refused write (here: the fixture made read-only, as the kernel refuses it
# after a wake-up event) keeps the machine awake and restarts the timer.
source "$(dirname "$0")/../lib.sh"

fake_wakeup_count 41
config "IDLE_TIMEOUT=0" "SLEEP_STATE=mem" "WAKEUP_HANDSHAKE=yes"
start_daemon -F "${FILES[@]}" -i lo
wait_for "] Returning from sleep (mem)"
[ "$(cat "$T/wakeup_count")" = 41 ] || fail "wakeup_count holds '$(cat "$T/wakeup_count")', not 41"
grep -F "] Watching " "$LOG" | grep -qF "; wake-up handshake" ||
    fail "the Watching line does not name the handshake"
kill -TERM "$DAEMON_PID"
wait_for_exit 5

: >"$LOG"
put "$T/state" 'freeze mem disk\n'
put "$T/wakeup_count" '42\n'
mount -o remount,bind,ro /sys/power/wakeup_count
start_daemon -F --verbose-log "${FILES[@]}" -i lo
wait_for "] A wake-up event came in during the last checks, not sleeping" "$LOG" 10 2
[ "$(count_lines "Timer expired")" -eq 0 ] || fail "slept although the handshake was refused"
# (The start-up probe opens the state file with truncation; no word follows.)
[ ! -s "$T/state" ] || fail "state file holds '$(cat "$T/state")'"
line=$(next_status_line 40)
assert_status_ends "$line" "sleep refused (a wake-up event came in)"
kill -TERM "$DAEMON_PID"
wait_for_exit 5
[ "$EXIT_STATUS" -eq 0 ] || fail "exit status $EXIT_STATUS"

# Without the file (a kernel without it) the machine sleeps as before.
: >"$LOG"
umount /sys/power/wakeup_count
rm /sys/power/wakeup_count
put "$T/state" 'freeze mem disk\n'
start_daemon -F "${FILES[@]}" -i lo
wait_for "] Returning from sleep (mem)"
[ "$(count_lines "wake-up event")" -eq 0 ] || fail "a missing wakeup_count kept the machine awake"
