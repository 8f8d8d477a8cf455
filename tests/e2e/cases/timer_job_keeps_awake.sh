# With WAKE_FOR_TIMERS=yes the work that a timer started keeps the machine
# awake: a timer whose next elapse has moved on while its unit is still
# activating, or a start job in systemd's queue (here a stand-in on a private
# bus), holds every sleep until it ends, and the sleep that follows names it
# as the last activity.
source "$(dirname "$0")/../lib.sh"

fake_rtc
export TZ=UTC0
private_system_bus
tomorrow=$(($(date +%s) + 86400))
put "$T/timers" "backup.timer|$tomorrow|activating|start\n"
start_fake_systemd
config "IDLE_TIMEOUT=0" "SLEEP_STATE=mem" "WAKE_FOR_TIMERS=yes"
start_daemon -F "${FILES[@]}" -i lo
held="] Systemd job backup.service of backup.timer is activating, not sleeping"
wait_for "$held" "$LOG" 10 2
[ "$(count_lines "Timer expired")" -eq 0 ] || fail "slept while the timer's unit was activating"
[ ! -s "$T/state" ] || fail "the state file was written: '$(cat "$T/state")'"
grep -qx ListJobs "$T/systemd.calls" || fail "systemd's jobs were not asked for"
put "$T/timers" "backup.timer|$tomorrow|active|exited\n"
wait_for "] Returning from sleep (mem)"
assert_order "$LOG" "$held" "] Timer expired, sleeping (mem)" \
    "; last activity: systemd job backup.service at " "] Returning from sleep (mem)"
[ "$(cat "$T/wakealarm")" = $((tomorrow - 120)) ] || fail "wakealarm holds '$(cat "$T/wakealarm")'"
kill -TERM "$DAEMON_PID"
wait_for_exit 5

# A start job waiting in the queue, for a unit no timer names, holds too; a
# stop job does not.
: >"$LOG"
put "$T/state" 'freeze mem disk\n'
put "$T/timers" "backup.timer|$tomorrow\njob|cups.service|stop|running\njob|apt-daily.service|start|waiting\n"
start_daemon -F "${FILES[@]}" -i lo
held="] Systemd job apt-daily.service is queued (start, waiting), not sleeping"
wait_for "$held" "$LOG" 10 2
[ "$(count_lines "Timer expired")" -eq 0 ] || fail "slept with a start job queued"
[ ! -s "$T/state" ] || fail "the state file was written: '$(cat "$T/state")'"
put "$T/timers" "backup.timer|$tomorrow\njob|cups.service|stop|running\n"
wait_for "] Returning from sleep (mem)"
assert_order "$LOG" "$held" "] Timer expired, sleeping (mem)" \
    "; last activity: systemd job apt-daily.service at "
