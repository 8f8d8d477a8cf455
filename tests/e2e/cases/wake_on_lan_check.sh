# WAKE_ON_LAN=check on a veth, which has no wake-on-LAN: with no wake alarm
# either, nothing could wake the machine, so it does not sleep, and says so
# once; the Watching line and --check-config say what was found, the status
# line, the status file, --status and the metrics that the sleep was refused
# and why, and --check-config warns that the machine will never sleep (without
# failing the check). With arm, the failed arming falls back to the same
# refusal. Without a capture interface and with only virtual ones, the warning
# says that there is no interface that can wake the machine.
source "$(dirname "$0")/../lib.sh"
command -v jq >/dev/null || e2e_unavailable "jq is missing"

veth_pair
fake_net_class iwa iwb
mkdir "$T/status"
prom=$T/status/idlewarden.prom
warning="] WARNING - Wake-on-LAN is not armed on iwa (not supported), not sleeping: nothing could wake this machine"
config "IDLE_TIMEOUT=0" "SLEEP_STATE=mem" "WAKE_ON_LAN=check" "STATUS_FILE=$T/status/status.json" \
    "METRICS_FILE=$prom"
start_daemon -F --verbose-log "${FILES[@]}" -i iwa
wait_for "$warning"
grep -F "] Watching " "$LOG" | grep -qE "; wake-on-LAN: iwa not supported(;|$)" ||
    fail "the Watching line does not say what was found: $(grep -F "] Watching " "$LOG")"
wait_for_status '.not_sleeping.reason' '"sleep_refused"'
[ "$(status_json '.not_sleeping.text')" = '"nothing could wake this machine"' ] ||
    fail "not_sleeping: $(status_json '.not_sleeping')"
[ "$(status_json '.last_reset.text')" = '"sleep refused (nothing could wake this machine)"' ] ||
    fail "last_reset: $(status_json '.last_reset')"
since=$(date -d "@$(status_json '.not_sleeping.since | floor')" +%H:%M)
status_command "${FILES[@]}"
[ "$EXIT_STATUS" -eq 0 ] || fail "--status exited with $EXIT_STATUS: $(cat "$T/status.out" "$T/status.err")"
grep -qx "Not sleeping: nothing could wake this machine (since $since); WAKE_ON_LAN=off or a WAKE_AT time lets it sleep." \
    "$T/status.out" || fail "--status said: $(cat "$T/status.out")"
grep -qF "unless something happens" "$T/status.out" && fail "--status promises a sleep: $(cat "$T/status.out")"
# The status line comes after 30 s of passes that each tried to sleep.
line=$(next_status_line 40)
assert_status_ends "$line" "sleep refused (nothing could wake this machine)"
grep -qx 'idlewarden_last_reset_reason{reason="sleep_refused"} 1' "$prom" ||
    fail "metrics: $(grep reason "$prom")"
grep -qE '^idlewarden_sleep_refusals_total\{why="nothing_can_wake"\} [0-9]+$' "$prom" ||
    fail "metrics: $(grep refusals "$prom")"
[ "$(count_lines "$warning")" -eq 1 ] || fail "warned $(count_lines "$warning") times, not once"
[ "$(count_lines "Timer expired")" -eq 0 ] || fail "slept with nothing to wake the machine"
[ ! -s "$T/state" ] || fail "state file holds '$(cat "$T/state")'"
kill -TERM "$DAEMON_PID"
wait_for_exit 5

never="idlewarden: WARNING - This machine will never sleep: no interface can wake it by a magic packet and no wake alarm is set; set WAKE_ON_LAN=off, WAKE_ON_LAN=arm or WAKE_AT"
put "$T/state" 'freeze mem disk\n'
put "$T/ports" '22\n'
config "SLEEP_STATE=mem" "WAKE_ON_LAN=check"
"$IDLEWARDEN" --check-config "${FILES[@]}" -i iwa >"$T/check.out" 2>"$T/check.err" || true
grep -qx "WAKE_ON_LAN=check" "$T/check.out" || fail "--check-config: $(cat "$T/check.out")"
grep -qx "wake-on-LAN: iwa not supported" "$T/check.out" ||
    fail "--check-config does not say what was found: $(cat "$T/check.out")"
grep -qxF "$never" "$T/check.err" || fail "--check-config warned: $(cat "$T/check.err")"
set +e
"$IDLEWARDEN" --check-config --quiet "${FILES[@]}" -i iwa >"$T/check.out" 2>"$T/check.err"
EXIT_STATUS=$?
set -e
[ "$EXIT_STATUS" -eq 0 ] || fail "--check-config --quiet exited with $EXIT_STATUS: $(cat "$T/check.err")"
[ "$(cat "$T/check.out")" = "Configuration OK" ] || fail "--quiet printed: $(cat "$T/check.out")"
grep -qxF "$never" "$T/check.err" || fail "--check-config --quiet warned: $(cat "$T/check.err")"
# A wake time is a way back, and off looks at nothing: no warning.
for way_back in "WAKE_AT=03:00" "WAKE_ON_LAN=off"; do
    config "SLEEP_STATE=mem" "WAKE_ON_LAN=check" "$way_back"
    "$IDLEWARDEN" --check-config --quiet "${FILES[@]}" -i iwa >"$T/check.out" 2>"$T/check.err" ||
        fail "--check-config with $way_back: $(cat "$T/check.err")"
    grep -qF "will never sleep" "$T/check.err" && fail "warned with $way_back: $(cat "$T/check.err")"
done

: >"$LOG"
put "$T/state" 'freeze mem disk\n'
config "IDLE_TIMEOUT=0" "SLEEP_STATE=mem" "WAKE_ON_LAN=arm"
start_daemon -F "${FILES[@]}" -i iwa
wait_for "] WARNING - Wake-on-LAN is not armed on iwa (not supported, cannot arm: Operation not supported), not sleeping"
[ "$(count_lines "Timer expired")" -eq 0 ] || fail "slept although arming failed"
[ "$(count_lines "Wake-on-LAN armed on")" -eq 0 ] || fail "claimed to have armed a veth"

kill -TERM "$DAEMON_PID"
wait_for_exit 5

# Every interface, and only virtual ones: none is named, and no carrier is
# blamed. A device without a carrier is.
: >"$LOG"
put "$T/state" 'freeze mem disk\n'
config "IDLE_TIMEOUT=0" "SLEEP_STATE=mem" "WAKE_ON_LAN=check"
start_daemon -F "${FILES[@]}"
wait_for "] WARNING - Wake-on-LAN is not armed on any interface (this machine has no interface that can wake it), not sleeping: nothing could wake this machine"
[ "$(count_lines "none has a carrier")" -eq 0 ] || fail "blamed a carrier with no device there"
kill -TERM "$DAEMON_PID"
wait_for_exit 5
: >"$LOG"
put "$T/state" 'freeze mem disk\n'
mkdir /sys/class/net/iwb/device
echo 0 >/sys/class/net/iwb/carrier
start_daemon -F "${FILES[@]}"
wait_for "] WARNING - Wake-on-LAN is not armed on any interface (none has a carrier), not sleeping: nothing could wake this machine"
