# A configuration with a typo'd key, a timeout in letters and a sleep state the
# kernel does not offer still starts, computed as before (the timeout becomes
# 0), and says so: each warning once on standard error at once, then in the
# log after the sleep-state lines, with the file and line; then the "Watching "
# line.
source "$(dirname "$0")/../lib.sh"

config "IDLE_TIMOUT=30" "# the timeout" "IDLE_TIMEOUT=fifteen" "SLEEP_STATE=suspend"
put "$T/ports" '22\n'
start_daemon -F "${FILES[@]}" -i lo
wait_for "] Watching "
C="$T/config"
assert_order "$LOG" "] Log file open" "] Service starting" \
    "] Available sleep states: freeze mem disk" "] WARNING - No sleep state chosen, using freeze" \
    "] WARNING - $C:1: unknown key 'IDLE_TIMOUT'" \
    "] WARNING - $C:3: IDLE_TIMEOUT value 'fifteen' is not a number, using 0" \
    "] WARNING - $C:4: SLEEP_STATE 'suspend' is not one of: freeze mem disk" \
    "] Watching ports 22 on lo; check period 10 s; idle timeout 0 min; sleep state freeze"
[ "$(count_lines "] WARNING - ")" -eq 4 ] || fail "other warnings than the expected four"
assert_timestamped "$LOG"

expected="idlewarden: WARNING - $C:1: unknown key 'IDLE_TIMOUT'
idlewarden: WARNING - $C:3: IDLE_TIMEOUT value 'fifteen' is not a number, using 0
idlewarden: WARNING - $C:4: SLEEP_STATE 'suspend' is not one of: freeze mem disk"
[ "$(grep '^idlewarden: ' "$T/stderr")" = "$expected" ] || fail "standard error is not the three warnings"

kill -TERM "$DAEMON_PID"
wait_for_exit
[ "$EXIT_STATUS" -eq 0 ] || fail "exit status $EXIT_STATUS"

# CRLF line ends read as line ends; the checks switched on with names the
# kernel does not list, a ports file with only a service name in it and a
# mistyped option: each is said.
fake_proc
put "$T/proc/net/dev" 'Inter-|   Receive\n face |bytes\n    lo: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n'
put "$T/proc/diskstats" '   8       0 sda 1 0 8 0 1 0 8 0 0 0 0 0 0 0 0\n'
put "$T/config" 'DAEMONIZE=no\r\nNET_CHECKING=enabled\r\nDISK_CHECKING=enabled\r\nSLEEP_STATE=mem\r\n'
put "$T/ports" 'ssh\n'
put "$T/interfaces" 'lo eth7\n'
put "$T/disks" 'sda nvme0n1\n'
put "$T/state" 'freeze mem disk\n'  # the first start slept into it
: >"$LOG"
start_daemon -F "${FILES[@]}" -i lo --verbose --pidfile
wait_for "] Watching "
assert_order "$LOG" "] Using sleep state mem" \
    "] WARNING - Unknown command-line argument '--verbose' ignored" \
    "] WARNING - Option '--pidfile' needs a value, ignored" \
    "] WARNING - $T/ports:1: 'ssh' is not a port" \
    "] WARNING - No important ports: network traffic never resets the idle timer" \
    "] WARNING - Interface 'eth7' is not in /proc/net/dev" \
    "] WARNING - Disk 'nvme0n1' is not in /proc/diskstats" \
    "] Watching no ports on lo; disk check above 5 % on nvme0n1 sda; network check above 1000000 bytes/s on eth7 lo; check period 10 s; idle timeout 15 min; sleep state mem"
[ "$(count_lines "] WARNING - ")" -eq 6 ] || fail "other warnings than the expected six"
[ "$(count_lines "Unknown command-line argument" "$T/stderr")" -eq 1 ] || fail "the argument was not reported once"
kill -TERM "$DAEMON_PID"
wait_for_exit
[ "$EXIT_STATUS" -eq 0 ] || fail "exit status $EXIT_STATUS"
