# With WAKEUP_HANDSHAKE=yes the daemon reads /sys/power/wakeup_count before
# its last checks and writes the same number back before the state word. A
# write the kernel refuses for a wake-up event keeps the machine awake (the
# unit tests show it: a fixture file cannot refuse as the kernel does).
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
# A count the daemon may not write (here read-only, as a unit without the
# path among its ReadWritePaths= makes it) is no wake-up event: the machine
# sleeps without the handshake, and the warning comes once.
start_daemon -F "${FILES[@]}" -i lo
wait_for "] Returning from sleep (mem)" "$LOG" 10 2
warning="WARNING - Cannot use the wake-up handshake: Read-only file system, sleeping without it"
[ "$(count_lines "$warning")" -eq 1 ] || fail "the warning is not there once"
[ "$(count_lines "wake-up event")" -eq 0 ] || fail "a read-only wakeup_count counted as a wake-up event"
grep -qxF "idlewarden: $warning" "$T/stderr" || fail "standard error: $(cat "$T/stderr")"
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
