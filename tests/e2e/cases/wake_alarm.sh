# With WAKE_AT set, each sleep is preceded by the wake alarm: the fixture
# wakealarm holds the epoch seconds of the next listed time strictly after now
# (in the daemon's fixed time zone), and the log shows "Wake alarm set for "
# before "Timer expired, sleeping (". A time due in less than two minutes
# keeps the machine awake instead.
source "$(dirname "$0")/../lib.sh"

fake_rtc
export TZ="CET-1CEST,M3.5.0,M10.5.0/3"
fmt='+%a %b %d %Y %H:%M:%S %Z'

# Half an hour ahead, and an hour back (next due tomorrow), out of order.
now=$(date +%s)
ahead=$(((now + 1800) / 60 * 60))
behind=$((now - 3600))
config "IDLE_TIMEOUT=0" "SLEEP_STATE=mem" "WAKE_AT=$(date -d "@$behind" +%H:%M),$(date -d "@$ahead" +%H:%M)"
start_daemon -F "${FILES[@]}" -i lo
wait_for "] Returning from sleep (mem)"
assert_order "$LOG" "] Watching " "] Wake alarm set for $(date -d "@$ahead" "$fmt")" \
    "] Timer expired, sleeping (mem)" "] Returning from sleep (mem)"
[ "$(cat "$T/wakealarm")" = "$ahead" ] ||
    fail "wakealarm holds '$(cat "$T/wakealarm")', not $ahead ($(date -d "@$ahead"))"
[ "$(cat "$T/state")" = mem ] || fail "state file holds '$(cat "$T/state")'"
grep -F "] Watching " "$LOG" | grep -qF "; wake at " || fail "the Watching line names no wake time"
kill -TERM "$DAEMON_PID"
wait_for_exit 5

# Between 40 and 100 seconds ahead: no sleep, no alarm, the timer restarts.
: >"$LOG"
: >"$T/wakealarm"
put "$T/state" 'freeze mem disk\n'
soon=$(($(date +%s) + 100))
config "IDLE_TIMEOUT=0" "SLEEP_STATE=mem" "WAKE_AT=$(date -d "@$soon" +%H:%M)"
start_daemon -F --verbose-log "${FILES[@]}" -i lo
wait_for "] Wake alarm due in less than two minutes, not sleeping" "$LOG" 10 3
[ "$(count_lines "Timer expired")" -eq 0 ] || fail "slept with the alarm due within two minutes"
# (The start-up probe opens the state file with truncation; no word follows.)
[ ! -s "$T/state" ] || fail "state file holds '$(cat "$T/state")'"
[ ! -s "$T/wakealarm" ] || fail "the alarm was set: '$(cat "$T/wakealarm")'"
line=$(next_status_line 40)
assert_status_ends "$line" "sleep refused (the wake alarm is due at $(date -d "@$soon" +%H:%M))"

# No RTC to set: a warning, once, and the machine sleeps all the same.
kill -TERM "$DAEMON_PID"
wait_for_exit 5
umount /sys/class/rtc/rtc0/wakealarm
rm /sys/class/rtc/rtc0/wakealarm
: >"$LOG"
put "$T/state" 'freeze mem disk\n'
config "IDLE_TIMEOUT=0" "SLEEP_STATE=mem" "WAKE_AT=$(date -d "@$ahead" +%H:%M)"
start_daemon -F "${FILES[@]}" -i lo
wait_for "] Returning from sleep (mem)" "$LOG" 10 3
assert_order "$LOG" "] WARNING - Cannot set the wake alarm: No such file or directory" \
    "] Timer expired, sleeping (mem)" "] Returning from sleep (mem)"
# Said once, not at every expiry.
[ "$(count_lines "Cannot set the wake alarm")" -eq 1 ] ||
    fail "the warning came $(count_lines "Cannot set the wake alarm") times in three sleeps"
assert_timestamped "$LOG"
