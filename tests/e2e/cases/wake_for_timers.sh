# With WAKE_FOR_TIMERS=yes the daemon asks systemd (here a stand-in on a
# private bus) for its timers before each sleep: a timer beyond MIN_SLEEP
# sets the wake alarm to its elapse less WAKE_MARGIN, named in the log; one
# due within MIN_SLEEP keeps the machine awake. Without systemd on the bus
# the daemon warns once and sleeps on its other wake-ups.
source "$(dirname "$0")/../lib.sh"

fake_rtc
export TZ=UTC0
fmt='+%a %b %d %Y %H:%M:%S %Z'
private_system_bus
due=$(($(date +%s) + 3600))
put "$T/timers" "apt-daily.timer|$((due + 7200))\nbackup.timer|$due\n"
start_fake_systemd
config "IDLE_TIMEOUT=0" "SLEEP_STATE=mem" "WAKE_FOR_TIMERS=yes" "WAKE_MARGIN=300"
start_daemon -F "${FILES[@]}" -i lo
wait_for "] Returning from sleep (mem)"
assert_order "$LOG" "] Wake alarm set for $(date -d "@$((due - 300))" "$fmt") for backup.timer" \
    "] Timer expired, sleeping (mem)" "] Returning from sleep (mem)"
[ "$(cat "$T/wakealarm")" = $((due - 300)) ] || fail "wakealarm holds '$(cat "$T/wakealarm")'"
grep -qx ListUnitsByPatterns "$T/systemd.calls" || fail "systemd was not asked"
grep -F "] Watching " "$LOG" | grep -qF "; wake for systemd timers 300 s early, sleeping at least 10 min" ||
    fail "the Watching line does not name the timers: $(grep -F "] Watching " "$LOG")"
kill -TERM "$DAEMON_PID"
wait_for_exit 5

# Due in five minutes, within MIN_SLEEP (10): no sleep, no alarm.
: >"$LOG"
: >"$T/wakealarm"
put "$T/state" 'freeze mem disk\n'
soon=$(($(date +%s) + 300))
put "$T/timers" "backup.timer|$soon\n"
config "IDLE_TIMEOUT=0" "SLEEP_STATE=mem" "WAKE_FOR_TIMERS=yes"
start_daemon -F "${FILES[@]}" -i lo
wait_for "] backup.timer is due at $(date -d "@$soon" "$fmt"), not sleeping" "$LOG" 10 2
[ "$(count_lines "Timer expired")" -eq 0 ] || fail "slept with a timer due within MIN_SLEEP"
[ ! -s "$T/state" ] || fail "state file holds '$(cat "$T/state")'"
[ ! -s "$T/wakealarm" ] || fail "the alarm was set: '$(cat "$T/wakealarm")'"
kill -TERM "$DAEMON_PID"
wait_for_exit 5

# No systemd on the bus: warned once, and the machine sleeps.
kill "$SYSTEMD_PID"
wait "$SYSTEMD_PID" 2>/dev/null || true
: >"$LOG"
put "$T/state" 'freeze mem disk\n'
start_daemon -F "${FILES[@]}" -i lo
wait_for "] Returning from sleep (mem)" "$LOG" 20 2
[ "$(count_lines "] WARNING - Cannot ask systemd for its timers: ")" -eq 1 ] ||
    fail "$(count_lines "Cannot ask systemd") warnings about systemd, not one"
