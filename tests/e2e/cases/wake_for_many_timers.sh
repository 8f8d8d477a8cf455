# A machine with ten thousand systemd timers (here on a stand-in for systemd,
# behind a real dbus-daemon, which lets a connection wait for only so many
# replies): the daemon asks about every one and sets the wake alarm for the
# earliest, instead of timing out and sleeping with no alarm for them.
source "$(dirname "$0")/../lib.sh"

fake_rtc
export TZ=UTC0
fmt='+%a %b %d %Y %H:%M:%S %Z'
private_system_bus
due=$(($(date +%s) + 3600))
# t10000.timer, the last, elapses first.
seq 1 10000 | awk -v due="$due" '{ printf "t%05d.timer|%d\n", $1, due + 10000 - $1 }' >"$T/timers"
start_fake_systemd
config "IDLE_TIMEOUT=0" "SLEEP_STATE=mem" "WAKE_FOR_TIMERS=yes"
start_daemon -F "${FILES[@]}" -i lo
wait_for "] Returning from sleep (mem)" "$LOG" 30
assert_order "$LOG" "] Wake alarm set for $(date -d "@$((due - 120))" "$fmt") for t10000.timer" \
    "] Timer expired, sleeping (mem)"
[ "$(cat "$T/wakealarm")" = $((due - 120)) ] || fail "wakealarm holds '$(cat "$T/wakealarm")'"
[ "$(count_lines "Cannot ask systemd")" -eq 0 ] || fail "asking systemd failed"
[ "$(grep -cxE "Get(All)?" "$T/systemd.calls")" -ge 10000 ] ||
    fail "systemd was asked about $(grep -cxE "Get(All)?" "$T/systemd.calls") timers"
