# --check-config reads the settings as start-up does, prints them as KEY=value
# lines and the warnings on standard error, and exits 1 when there were
# warnings or a start-up error, 0 otherwise. It leaves no pid file, opens no
# log and never truncates the power state file.
source "$(dirname "$0")/../lib.sh"
# The default capture interface, which --check-config looks up by name.
ip link add eth0 type veth peer name iwpeer0

# check_config ARGUMENTS...: runs it in the foreground; status in EXIT_STATUS.
check_config() {
    set +e
    "$IDLEWARDEN" --check-config "$@" >"$T/stdout" 2>"$T/stderr"
    EXIT_STATUS=$?
    set -e
}

untouched() {
    [ "$(cat "$T/state")" = "freeze mem disk" ] || fail "the power state file changed"
    [ ! -e "$PIDFILE" ] || fail "a pid file was written"
    [ ! -e "$LOG" ] || fail "the log was opened"
}

config "IDLE_TIMOUT=30" "IDLE_TIMEOUT=fifteen" "SLEEP_STATE=suspend" "CPU_CHECKING=enabled"
put "$T/ports" '22\n80 http\n'
put "$T/interfaces" 'eth0\n'
check_config "${FILES[@]}" -i all
[ "$EXIT_STATUS" -eq 1 ] || fail "exit status $EXIT_STATUS with warnings"
expected="ETH_INTERFACE=all
LOG_FILE=/var/log/idlewarden.log
PID_FILE=/var/run/idlewarden.pid
DAEMONIZE=no
IDLE_TIMEOUT=0
SLEEP_STATE=freeze
USER_CHECKING=disabled
CPU_CHECKING=enabled
DISK_CHECKING=disabled
NET_CHECKING=disabled
BUSY_CHECK_PERIOD=10
CPU_USAGE_THRESHOLD=5
DISK_USAGE_THRESHOLD=5
NET_USAGE_THRESHOLD=1000000
IPV6_TRAFFIC=disabled
CONNECTION_CHECKING=disabled
INHIBITOR_CHECKING=disabled
DRY_RUN=no
WAKE_AT=
METRICS_FILE=
VERBOSE_LOG=no
CONNECTION_IDLE_LIMIT=0
STATUS_FILE=
HOLD_DIR=
HOLD_MAX_AGE=24
STAY_AWAKE=
USER_SOURCE=who
USER_IDLE_LIMIT=0
WAKEUP_HANDSHAKE=no
WAKE_LOOP_GUARD=no
WAKE_ON_LAN=off
WAKE_FOR_TIMERS=no
WAKE_MARGIN=120
MIN_SLEEP=10
SLEEP_METHOD=kernel
CONFIG_FILE=$T/config
PORTS_FILE=$T/ports
INTERFACES_FILE=$T/interfaces
DISKS_FILE=$T/disks
PORTS=22 80
INTERFACES=eth0
DISKS="
[ "$(cat "$T/stdout")" = "$expected" ] || fail "settings printed: $(cat "$T/stdout")"
expected="idlewarden: WARNING - $T/config:1: unknown key 'IDLE_TIMOUT'
idlewarden: WARNING - $T/config:2: IDLE_TIMEOUT value 'fifteen' is not a number, using 0
idlewarden: WARNING - $T/config:3: SLEEP_STATE 'suspend' is not one of: freeze mem disk
idlewarden: WARNING - No sleep state chosen, using freeze"
[ "$(cat "$T/stderr")" = "$expected" ] || fail "standard error: $(cat "$T/stderr")"
untouched

# --quiet: the same warnings, and one line in place of the settings; the
# warning that no sleep state was chosen is shown but is no problem.
check_config --quiet "${FILES[@]}" -i all
[ "$EXIT_STATUS" -eq 1 ] || fail "exit status $EXIT_STATUS with warnings and --quiet"
[ "$(cat "$T/stdout")" = "3 problems" ] || fail "--quiet printed: $(cat "$T/stdout")"
[ "$(cat "$T/stderr")" = "$expected" ] || fail "standard error with --quiet: $(cat "$T/stderr")"
untouched

# A clean configuration: status 0. Without SLEEP_STATE the choice of the first
# state is shown but is no fault.
config "SLEEP_STATE=mem" "IDLE_TIMEOUT=30" "DAEMONIZE=yes" "PID_FILE=$T/other.pid"
check_config "${FILES[@]}" --log "$T/cli.log"
[ "$EXIT_STATUS" -eq 0 ] || fail "exit status $EXIT_STATUS for a clean configuration: $(cat "$T/stderr")"
[ ! -s "$T/stderr" ] || fail "standard error for a clean configuration: $(cat "$T/stderr")"
grep -qx "SLEEP_STATE=mem" "$T/stdout" || fail "the chosen state is not printed"
grep -qx "DAEMONIZE=yes" "$T/stdout" || fail "DAEMONIZE not printed as yes"
grep -qx "LOG_FILE=$T/cli.log" "$T/stdout" || fail "the command line does not win"
grep -qx "ETH_INTERFACE=eth0" "$T/stdout" || fail "the interface is not printed"
[ ! -e "$T/other.pid" ] && [ ! -e "$T/cli.log" ] || fail "the pid file or the log was written"
untouched
check_config "${FILES[@]}" --quiet
[ "$EXIT_STATUS" -eq 0 ] || fail "exit status $EXIT_STATUS for a clean configuration and --quiet"
[ "$(cat "$T/stdout")" = "Configuration OK" ] || fail "--quiet printed: $(cat "$T/stdout")"
[ ! -s "$T/stderr" ] || fail "standard error for a clean configuration and --quiet: $(cat "$T/stderr")"

config "IDLE_TIMEOUT=30"
check_config "${FILES[@]}"
[ "$EXIT_STATUS" -eq 0 ] || fail "exit status $EXIT_STATUS without a sleep state"
[ "$(cat "$T/stderr")" = "idlewarden: WARNING - No sleep state chosen, using freeze" ] ||
    fail "standard error without a sleep state: $(cat "$T/stderr")"
grep -qx "SLEEP_STATE=freeze" "$T/stdout" || fail "the first state is not printed"
untouched

# A start-up stop is an error on standard error, and status 1.
mount -o remount,bind,ro /sys/power/state
check_config "${FILES[@]}"
[ "$EXIT_STATUS" -eq 1 ] || fail "exit status $EXIT_STATUS with a read-only state file"
[ "$(cat "$T/stderr")" = "idlewarden: ERROR - Cannot open /sys/power/state for writing, exiting early" ] ||
    fail "standard error with a read-only state file: $(cat "$T/stderr")"
grep -qx "IDLE_TIMEOUT=30" "$T/stdout" || fail "no settings printed after the error"
untouched
check_config --quiet "${FILES[@]}"
[ "$EXIT_STATUS" -eq 1 ] || fail "exit status $EXIT_STATUS with a read-only state file and --quiet"
[ "$(cat "$T/stdout")" = "1 problem" ] || fail "--quiet printed: $(cat "$T/stdout")"
[ "$(cat "$T/stderr")" = "idlewarden: ERROR - Cannot open /sys/power/state for writing, exiting early" ] ||
    fail "standard error with a read-only state file and --quiet: $(cat "$T/stderr")"
mount -o remount,bind,rw /sys/power/state

# A configuration whose read fails once it is open (EIO, as on a failing
# disk) is said and counted like one that does not open.
ln -s /proc/self/mem "$T/unreadable"
check_config --config "$T/unreadable" --ports "$T/ports"
[ "$EXIT_STATUS" -eq 1 ] || fail "exit status $EXIT_STATUS with an unreadable configuration"
[ "$(cat "$T/stderr")" = "idlewarden: WARNING - Cannot read configuration file $T/unreadable: Input/output error, using built-in settings
idlewarden: WARNING - No sleep state chosen, using freeze" ] ||
    fail "standard error with an unreadable configuration: $(cat "$T/stderr")"
untouched

# A timeout of 0 applies, but is a mistake that --check-config counts.
config "SLEEP_STATE=mem" "IDLE_TIMEOUT=0"
check_config "${FILES[@]}"
[ "$EXIT_STATUS" -eq 1 ] || fail "exit status $EXIT_STATUS with IDLE_TIMEOUT=0"
[ "$(cat "$T/stderr")" = "idlewarden: WARNING - $T/config:2: IDLE_TIMEOUT=0: the machine sleeps again about a second after every wake-up" ] ||
    fail "standard error with IDLE_TIMEOUT=0: $(cat "$T/stderr")"
grep -qx "IDLE_TIMEOUT=0" "$T/stdout" || fail "a timeout of 0 does not apply"
untouched

# Names that are merely absent now (a capture interface, a listed interface
# or disk the kernel does not show, maybe a USB device that comes later) are
# said as start-up would say them, but do not fail the check; a mistake in
# the files beside them still does.
config "SLEEP_STATE=mem" "NET_CHECKING=enabled" "DISK_CHECKING=enabled"
put "$T/interfaces" 'lo eth7\n'
put "$T/disks" 'iwnodisk0\n'
check_config "${FILES[@]}" -i eth9
[ "$EXIT_STATUS" -eq 0 ] || fail "exit status $EXIT_STATUS with names absent now: $(cat "$T/stderr")"
expected="idlewarden: WARNING - Interface 'eth7' is not in /proc/net/dev
idlewarden: WARNING - Disk 'iwnodisk0' is not in /proc/diskstats
idlewarden: WARNING - Cannot capture on interface 'eth9': No such device, capturing on all interfaces"
[ "$(cat "$T/stderr")" = "$expected" ] || fail "standard error with names absent now: $(cat "$T/stderr")"
grep -qx "ETH_INTERFACE=eth9" "$T/stdout" || fail "the capture interface is not printed as given"
check_config "${FILES[@]}" -i lo
[ "$EXIT_STATUS" -eq 0 ] && [ "$(grep -c 'Cannot capture' "$T/stderr")" -eq 0 ] ||
    fail "an interface the kernel has was warned about: $(cat "$T/stderr")"
config "SLEEP_STATE=mem" "NET_CHECKING=enabled" "DISK_CHECKING=enabled" "IDLE_TIMOUT=5"
check_config "${FILES[@]}" -i eth9
[ "$EXIT_STATUS" -eq 1 ] || fail "exit status $EXIT_STATUS with a mistake beside names absent now"
untouched

# -t is --check-config, as for sshd and nginx: it starts no daemon.
config "SLEEP_STATE=mem" "IDLE_TIMEOUT=30"
put "$T/ports" '22\n'
put "$T/interfaces" ''
put "$T/disks" ''
set +e
"$IDLEWARDEN" -t --quiet "${FILES[@]}" >"$T/stdout" 2>"$T/stderr"
EXIT_STATUS=$?
set -e
[ "$EXIT_STATUS" -eq 0 ] && [ "$(cat "$T/stdout")" = "Configuration OK" ] ||
    fail "-t --quiet: status $EXIT_STATUS, printed $(cat "$T/stdout")"
untouched

# A set-up that watches only the CPU, with no ports at all, is one the unit
# starts: the empty list is said, not counted.
config "SLEEP_STATE=mem" "CPU_CHECKING=enabled"
put "$T/ports" '# none: only the CPU counts\n'
check_config --quiet "${FILES[@]}"
[ "$EXIT_STATUS" -eq 0 ] || fail "exit status $EXIT_STATUS for a set-up without ports"
[ "$(cat "$T/stdout")" = "Configuration OK" ] || fail "--quiet printed: $(cat "$T/stdout")"
[ "$(cat "$T/stderr")" = "idlewarden: WARNING - No important ports: network traffic never resets the idle timer" ] ||
    fail "standard error without ports: $(cat "$T/stderr")"

# A port by its service name, a value with a sign, and a file cut short are
# each a problem.
put "$T/ports" 'ssh  (my SSH port)\n445\n'
put "$T/config" 'SLEEP_STATE=mem\nIDLE_TIMEOUT=-1\nCPU_CHECKING=enabled'
check_config "${FILES[@]}"
[ "$EXIT_STATUS" -eq 1 ] || fail "exit status $EXIT_STATUS with a service name, a sign and a cut file"
expected="idlewarden: WARNING - $T/config ends without a newline (still being written?)
idlewarden: WARNING - $T/config:2: IDLE_TIMEOUT value '-1' is not a number, using 15
idlewarden: WARNING - $T/ports:1: 'ssh' is not a port"
[ "$(cat "$T/stderr")" = "$expected" ] || fail "standard error: $(cat "$T/stderr")"
grep -qx "IDLE_TIMEOUT=15" "$T/stdout" || fail "a signed timeout did not leave the default"
grep -qx "PORTS=445" "$T/stdout" || fail "ports: $(grep PORTS= "$T/stdout")"
check_config --quiet "${FILES[@]}"
[ "$(cat "$T/stdout")" = "3 problems" ] || fail "--quiet printed: $(cat "$T/stdout")"

put "$T/ports" '22\n'
: >"$T/config"
check_config --quiet "${FILES[@]}"
[ "$EXIT_STATUS" -eq 1 ] || fail "exit status $EXIT_STATUS with an empty configuration"
[ "$(cat "$T/stdout")" = "1 problem" ] || fail "--quiet printed: $(cat "$T/stdout")"
[ "$(head -n 1 "$T/stderr")" = "idlewarden: WARNING - $T/config is empty" ] ||
    fail "standard error with an empty configuration: $(cat "$T/stderr")"
untouched
