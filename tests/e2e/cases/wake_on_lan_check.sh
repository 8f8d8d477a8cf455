# WAKE_ON_LAN=check on a veth, which has no wake-on-LAN: with no wake alarm
# either, nothing could wake the machine, so it does not sleep, and says so
# once; the Watching line and --check-config say what was found. With arm,
# the failed arming falls back to the same refusal.
source "$(dirname "$0")/../lib.sh"

veth_pair
fake_net_class iwa iwb
warning="] WARNING - Wake-on-LAN is not armed on iwa (not supported), not sleeping: nothing could wake this machine"
config "IDLE_TIMEOUT=0" "SLEEP_STATE=mem" "WAKE_ON_LAN=check"
start_daemon -F --verbose-log "${FILES[@]}" -i iwa
wait_for "$warning"
grep -F "] Watching " "$LOG" | grep -qE "; wake-on-LAN: iwa not supported(;|$)" ||
    fail "the Watching line does not say what was found: $(grep -F "] Watching " "$LOG")"
# The status line comes after 30 s of passes that each tried to sleep.
line=$(next_status_line 40)
assert_status_ends "$line" "idle timer expiration"
[ "$(count_lines "$warning")" -eq 1 ] || fail "warned $(count_lines "$warning") times, not once"
[ "$(count_lines "Timer expired")" -eq 0 ] || fail "slept with nothing to wake the machine"
[ ! -s "$T/state" ] || fail "state file holds '$(cat "$T/state")'"
kill -TERM "$DAEMON_PID"
wait_for_exit 5

put "$T/state" 'freeze mem disk\n'
config "SLEEP_STATE=mem" "WAKE_ON_LAN=check"
"$IDLEWARDEN" --check-config "${FILES[@]}" -i iwa >"$T/check.out" 2>"$T/check.err" || true
grep -qx "WAKE_ON_LAN=check" "$T/check.out" || fail "--check-config: $(cat "$T/check.out")"
grep -qx "wake-on-LAN: iwa not supported" "$T/check.out" ||
    fail "--check-config does not say what was found: $(cat "$T/check.out")"

: >"$LOG"
put "$T/state" 'freeze mem disk\n'
config "IDLE_TIMEOUT=0" "SLEEP_STATE=mem" "WAKE_ON_LAN=arm"
start_daemon -F "${FILES[@]}" -i iwa
wait_for "] WARNING - Wake-on-LAN is not armed on iwa (not supported, cannot arm: Operation not supported), not sleeping"
[ "$(count_lines "Timer expired")" -eq 0 ] || fail "slept although arming failed"
[ "$(count_lines "Wake-on-LAN armed on")" -eq 0 ] || fail "claimed to have armed a veth"
