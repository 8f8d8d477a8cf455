# Shared set-up of the end-to-end cases; every case script sources it first.
#
# The case then runs as root, as the init process of private PID, mount and
# network namespaces, where:
#   $T              is a scratch directory in /tmp, a tmpfs of the case's own, so
#                   nothing the case or its daemons write outlives it;
#   /sys/power      is a small tmpfs, so the host's power state file is out of
#                   reach, and /sys/power/state a bind of the fixture $T/state;
#   /run, /var/log  are binds of $T/run and $T/varlog, so the daemon's default
#                   pid file and log file stay inside the case;
#   lo              is up.
# Every process the case starts dies with its PID namespace, also when ctest
# kills the case on a timeout. When namespaces cannot be made the case skips,
# or fails when CI=true.
set -euo pipefail

e2e_unavailable() {
    if [ "${CI:-}" = true ]; then
        echo "FAIL: $* (required when CI=true)" >&2
        exit 1
    fi
    echo "SKIP: $*"
    exit 77
}

if [ "${1:-}" != --iw-e2e-inside ]; then
    if [ -z "${IDLEWARDEN:-}" ] || [ ! -x "$IDLEWARDEN" ]; then
        echo "FAIL: IDLEWARDEN must name the built daemon" >&2
        exit 1
    fi
    [ "$(id -u)" -eq 0 ] || e2e_unavailable "end-to-end cases need root to make namespaces"
    command -v unshare >/dev/null || e2e_unavailable "unshare (util-linux) is missing"
    command -v ip >/dev/null || e2e_unavailable "ip (iproute2) is missing"
    unshare --pid --fork --mount-proc -m -n true 2>/dev/null ||
        e2e_unavailable "cannot make PID, mount and network namespaces"
    # Handles on the namespaces this side runs in. The inside compares its own
    # with them before it mounts anything; unlike a variable or an argument,
    # they cannot claim "inside" when the namespaces are the same.
    exec 7</proc/self/ns/pid 8</proc/self/ns/mnt 9</proc/self/ns/net
    exec unshare --pid --fork --kill-child --mount-proc -m -n --propagation private \
        bash "$0" --iw-e2e-inside "$@"
fi
shift

# Refuses to go on unless every namespace differs from the starting side's.
e2e_refuse() {
    echo "FAIL: refusing to run outside private namespaces: $*" >&2
    exit 1
}
for ns in pid:7 mnt:8 net:9; do
    outer=$(stat -L -c %i "/proc/self/fd/${ns#*:}" 2>/dev/null) ||
        e2e_refuse "no handle on the starting side's ${ns%:*} namespace"
    inner=$(stat -L -c %i "/proc/self/ns/${ns%:*}") || e2e_refuse "cannot read own ${ns%:*} namespace"
    [ "$outer" != "$inner" ] || e2e_refuse "the ${ns%:*} namespace is the starting side's"
done
[ "$$" -eq 1 ] || e2e_refuse "not the init process of a PID namespace of its own"
exec 7<&- 8<&- 9<&-
unset ns outer inner

CASE=$(basename "$0" .sh)
# The case's /tmp is a tmpfs that only its mount namespace sees: nothing the
# case writes reaches the host, nothing is left when it ends, however it ends,
# and nobody cleaning the host's /tmp can pull it away under a running case.
# The source tree and the built programs may themselves lie under /tmp (a
# clone made there): each such directory is held open across the cover and
# bound back in at its own path, so the case still finds them.
keep_dirs=()
for path in "$(cd "$(dirname "$0")/../../.." && pwd -P)" "$IDLEWARDEN" "${IW_TOOL:-}" "${FAKE_LOGIND:-}" "${FAKE_NOTIFY:-}" "${FAKE_SYSTEMD:-}"; do
    [ -n "$path" ] || continue
    [ -d "$path" ] || path=$(dirname "$path")
    path=$(cd "$path" && pwd -P)
    case "$path" in /tmp | /tmp/*) keep_dirs+=("$path") ;; esac
done
keep_fd=20
for path in "${keep_dirs[@]}"; do
    eval "exec $keep_fd<\"\$path\""
    keep_fd=$((keep_fd + 1))
done
mount -t tmpfs -o size=512m,mode=1777 "iw-e2e-$CASE" /tmp
keep_fd=20
for path in "${keep_dirs[@]}"; do
    mkdir -p "$path"
    # No canonicalizing: the link must lead to the held directory, not to its
    # name, which now names a directory of the cover.
    mount --no-canonicalize --bind "/proc/self/fd/$keep_fd" "$path"
    eval "exec $keep_fd<&-"
    keep_fd=$((keep_fd + 1))
done
unset keep_dirs keep_fd path
T=$(mktemp -d "/tmp/iw-e2e-$CASE.XXXXXX")
LOG=/var/log/idlewarden.log
PIDFILE=/run/idlewarden.pid
# Where the real process entries are; fake_proc moves them.
PROC=/proc
DAEMON_PID=
EXIT_STATUS=
# A command the daemon is run under, such as a chroot (see scratch_root).
IN_ROOT=()
# The usual file options: configuration and list files from the scratch directory.
FILES=(--config "$T/config" --ports "$T/ports" --interfaces "$T/interfaces" --disks "$T/disks")

e2e_cleanup() {
    local status=$?
    set +e
    # This shell is the init of the case's own PID namespace, checked above:
    # -1 reaches every other process in it (daemons, detached ones too, and
    # helpers) and nothing outside it.
    [ "$$" -eq 1 ] && kill -KILL -1 2>/dev/null
    wait 2>/dev/null
    [ -n "${EXTRA_CLEANUP:-}" ] && eval "$EXTRA_CLEANUP"
    exit "$status"
}
trap e2e_cleanup EXIT

fail() {
    echo "FAIL [$CASE]: $*" >&2
    for f in "$LOG" "$T/stdout" "$T/stderr"; do
        [ -s "$f" ] && { echo "--- $f" >&2; tail -n 40 "$f" >&2; }
    done
    exit 1
}

# ---- the namespaces' file system ----
ip link set lo up
mkdir -p "$T/run" "$T/varlog" "$T/bin"
mount --bind "$T/run" /run
mount --bind "$T/varlog" /var/log
mount -t tmpfs -o size=64k,mode=0755 idlewarden-test /sys/power
[ "$(stat -f -c %T /sys/power)" = tmpfs ] || fail "could not cover /sys/power with a tmpfs"
printf 'freeze mem disk\n' >"$T/state"
: >/sys/power/state
mount --bind "$T/state" /sys/power/state
# Prove that the daemon will see the fixture and nothing else.
token="idlewarden-fixture-$$"
printf '%s' "$token" >"$T/state"
[ "$(cat /sys/power/state)" = "$token" ] || fail "the state fixture is not what /sys/power/state shows"
printf 'freeze mem disk\n' >"$T/state"
# A configuration of defaults; an empty file is warned about as one caught
# while it is being written.
printf '# every setting at its built-in value\n' >"$T/config"
: >"$T/ports"
: >"$T/interfaces"
: >"$T/disks"

# Rewrites a fixture in place (never by rename, which a bind mount would not follow).
put() { printf '%b' "$2" >"$1"; }

# wait_for_sleep [SECONDS]: until the daemon writes a sleep state into the
# fixture again (it is emptied first), also when its log lines go nowhere.
wait_for_sleep() {
    local i
    : >"$T/state"
    for ((i = 0; i < ${1:-10} * 20; i++)); do
        [ -s "$T/state" ] && return 0
        sleep 0.05
    done
    fail "no sleep within ${1:-10}s"
}

# Writes the configuration file, one argument a line.
config() { printf '%s\n' "$@" >"$T/config"; }

# Starts the daemon in the background with the given arguments.
start_daemon() {
    "${IN_ROOT[@]}" "$IDLEWARDEN" "$@" >"$T/stdout" 2>"$T/stderr" &
    DAEMON_PID=$!
    # Under a fixture /proc the sanitizers' leak check still finds the
    # daemon's own entry, which it reads by pid.
    if [ "$PROC" != /proc ]; then
        ln -sfn "$PROC/$DAEMON_PID" "$T/proc/$DAEMON_PID"
    fi
}

# Waits for the daemon started last to end; its status lands in EXIT_STATUS.
wait_for_exit() {
    local timeout=${1:-10} ended=
    sleep "$timeout" &
    local timer=$!
    set +e
    wait -n -p ended "$DAEMON_PID" "$timer"
    EXIT_STATUS=$?
    set -e
    if [ "$ended" != "$DAEMON_PID" ]; then
        fail "the daemon did not end within ${timeout}s"
    fi
    kill "$timer" 2>/dev/null || true
    wait "$timer" 2>/dev/null || true
}

# count_lines TEXT [FILE]: how many lines hold TEXT.
count_lines() {
    local n
    n=$(grep -cF -- "$1" "${2:-$LOG}" 2>/dev/null) || true
    echo "${n:-0}"
}

# wait_for TEXT [FILE] [SECONDS] [COUNT]: until COUNT lines (default 1) hold TEXT.
wait_for() {
    local text=$1 file=${2:-$LOG} timeout=${3:-10} want=${4:-1} i
    for ((i = 0; i < timeout * 20; i++)); do
        [ "$(count_lines "$text" "$file")" -ge "$want" ] && return 0
        sleep 0.05
    done
    fail "no $want line(s) with '$text' in $file within ${timeout}s"
}

# next_status_line [SECONDS] [FILE]: waits for one status line more than there
# are now and prints it.
next_status_line() {
    local have file=${2:-$LOG}
    have=$(count_lines "] Idle timer " "$file")
    wait_for "] Idle timer " "$file" "${1:-40}" $((have + 1))
    grep -F "] Idle timer " "$file" | sed -n "$((have + 1))p"
}

# assert_status_ends STATUS_LINE TEXT
assert_status_ends() {
    case "$1" in
    *" min, last reset for $2") ;;
    *) fail "status line '$1' does not end with '$2'" ;;
    esac
}

# assert_order FILE TEXT...: each TEXT first appears on a line after the previous one's.
assert_order() {
    local file=$1 after=0 line text
    shift
    for text in "$@"; do
        line=$(awk -v t="$text" -v a="$after" 'NR > a && index($0, t) { print NR; exit }' "$file")
        [ -n "$line" ] || fail "'$text' does not follow line $after in $file"
        after=$line
    done
}

# assert_timestamped FILE: every line starts with the logger's timestamp and a blank.
assert_timestamped() {
    local bad
    bad=$(grep -vE '^\[[A-Z][a-z]{2} [A-Z][a-z]{2} [0-9]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}:[0-9]{6} [A-Za-z0-9+-]+\] ' "$1" || true)
    [ -z "$bad" ] || fail "lines without a timestamp in $1: $bad"
}

# fake_proc: replaces /proc with the fixture directory $T/proc, which holds stat,
# diskstats and net/dev (rewrite them with put); self, locks, and the entry of each
# daemon start_daemon starts, still lead to the real process entries, which the
# sanitizer runtime reads.
fake_proc() {
    mkdir -p "$T/proc/net" "$T/realproc"
    mount -t proc proc "$T/realproc"
    ln -s "$T/realproc/self" "$T/proc/self"
    ln -s "$T/realproc/thread-self" "$T/proc/thread-self"
    ln -s "$T/realproc/locks" "$T/proc/locks"
    put "$T/proc/stat" 'cpu  0 0 0 0 0 0 0 0 0 0\n'
    put "$T/proc/diskstats" ''
    put "$T/proc/net/dev" 'Inter-|   Receive\n face |bytes\n'
    mount --bind "$T/proc" /proc
    PROC=$T/realproc
}

# fake_rtc: covers the real-time clocks' class directory with a tmpfs, so no
# host alarm is in reach, and binds the fixture $T/wakealarm over
# /sys/class/rtc/rtc0/wakealarm. A host without an RTC has no such directory,
# and sysfs allows none to be made: then the tmpfs covers /sys/class itself.
fake_rtc() {
    local cover=/sys/class/rtc
    [ -d "$cover" ] || cover=/sys/class
    mount -t tmpfs -o size=64k,mode=0755 idlewarden-rtc "$cover"
    [ "$(stat -f -c %T "$cover")" = tmpfs ] || fail "could not cover $cover with a tmpfs"
    mkdir -p /sys/class/rtc/rtc0
    : >/sys/class/rtc/rtc0/wakealarm
    : >"$T/wakealarm"
    mount --bind "$T/wakealarm" /sys/class/rtc/rtc0/wakealarm
    local token="idlewarden-rtc-fixture-$$"
    printf '%s' "$token" >"$T/wakealarm"
    [ "$(cat /sys/class/rtc/rtc0/wakealarm)" = "$token" ] ||
        fail "the wakealarm fixture is not what /sys/class/rtc/rtc0/wakealarm shows"
    : >"$T/wakealarm"
}

# fake_wakeup: covers the kernel's wake-up sources with a tmpfs holding one
# fixture source, /sys/class/wakeup/wakeup0 (name "iw-test", event_count 1:
# rewrite it with put), so that no host source moving can change what the
# daemon reports. A host without the class
# directory, which sysfs allows no one to make, gets /sys/class covered.
fake_wakeup() {
    local cover=/sys/class/wakeup
    [ -d "$cover" ] || cover=/sys/class
    mount -t tmpfs -o size=64k,mode=0755 idlewarden-wakeup "$cover"
    [ "$(stat -f -c %T "$cover")" = tmpfs ] || fail "could not cover $cover with a tmpfs"
    mkdir -p /sys/class/wakeup/wakeup0
    put /sys/class/wakeup/wakeup0/name 'iw-test\n'
    put /sys/class/wakeup/wakeup0/event_count '1\n'
}

# veth_pair: makes the pair iwa <-> iwb inside the case's network namespace;
# frames sent out of iwb arrive on iwa.
veth_pair() {
    ip link add iwa type veth peer name iwb
    ip link set iwa up
    ip link set iwb up
}

# wait_for_packet_socket [IFNAME]: until the daemon's packet socket is open (and
# bound to IFNAME, when given), as the namespace's /proc/net/packet lists it.
# Fails when the socket is bound to one protocol instead of every one (0003).
wait_for_packet_socket() {
    local index=0 i protocol
    [ -n "${1:-}" ] && index=$(ip -o link show dev "$1" | cut -d: -f1)
    # A socket not bound yet is listed with index 0 as well, before its
    # filter is in place and the frames queued until then are discarded: for
    # every interface, wait for the line the daemon logs once that is done.
    [ "$index" -ne 0 ] || wait_for "] Watching "
    for ((i = 0; i < 200; i++)); do
        protocol=$(awk -v want="$index" 'NR > 1 && $5 == want { print $4; exit }' "$PROC/net/packet")
        if [ -n "$protocol" ]; then
            [ "$protocol" = 0003 ] || fail "the packet socket is bound to protocol $protocol, not to every protocol"
            return 0
        fi
        sleep 0.05
    done
    fail "no packet socket on interface index $index within 10s"
}

# start_on_veth: the daemon, with port 22 listed and the verbose log, captures
# on iwa of a new veth pair; returns once its socket is bound there.
start_on_veth() {
    veth_pair
    put "$T/ports" '22\n'
    start_daemon -F --verbose-log "${FILES[@]}" -i iwa
    wait_for "] Watching "
    wait_for_packet_socket iwa
}

# wait_for_frames_read [SECONDS]: until no packet socket in the namespace holds
# unread frames, that is, the daemon has read everything sent so far.
wait_for_frames_read() {
    local i
    for ((i = 0; i < ${1:-10} * 20; i++)); do
        awk 'NR > 1 && $7 != 0 { queued = 1 } END { exit queued }' "$PROC/net/packet" && return 0
        sleep 0.05
    done
    fail "frames still unread after ${1:-10}s: $(cat "$PROC/net/packet")"
}

# wait_gone PID [SECONDS]: until a process that is not this shell's child ends.
wait_gone() {
    local i
    for ((i = 0; i < ${2:-5} * 20; i++)); do
        kill -0 "$1" 2>/dev/null || return 0
        sleep 0.05
    done
    fail "process $1 still running after ${2:-5}s"
}

# scratch_root: makes $T/root a root directory whose top-level entries are the
# real ones (binds and symlinks), so that a daemon run there with
# IN_ROOT=(chroot "$T/root") sees every file of the case, while whatever it
# creates in / itself lands in $T/root.
scratch_root() {
    local entry name
    mkdir "$T/root"
    # /tmp first: bound later, its copy would take in the binds made below.
    for entry in /tmp /*; do
        name=${entry#/}
        [ -e "$T/root/$name" ] || [ -L "$T/root/$name" ] && continue
        if [ -L "$entry" ]; then
            ln -s "$(readlink "$entry")" "$T/root/$name"
        elif [ -d "$entry" ]; then
            mkdir "$T/root/$name"
            mount --rbind "$entry" "$T/root/$name"
        fi
    done
    IN_ROOT=(chroot "$T/root")
}

# Busy fixtures for the monitors: each keeps its counters growing in the
# background, fast enough to exceed the default thresholds over a one-second
# check period.
busy_cpu() {  # half of all ticks busy
    (n=0; while :; do n=$((n + 50)); put "$T/proc/stat" "cpu  $n 0 0 $n 0 0 0 0 0 0\ncpu0 $n 0 0 $n 0 0 0 0 0 0\n"; sleep 0.2; done) &
}
busy_disk() {  # sda doing I/O all the time
    put "$T/disks" 'sda\n'
    (n=0; while :; do n=$((n + 400)); put "$T/proc/diskstats" "   8       0 sda 1 0 8 0 1 0 8 0 0 $n $n 0 0 0 0\n   8       1 sda1 1 0 8 0 1 0 8 0 0 0 0 0 0 0 0\n"; sleep 0.2; done) &
}
busy_net() {  # eth0 receiving 10 MB/s
    put "$T/interfaces" 'eth0\n'
    (n=0; while :; do n=$((n + 2000000)); put "$T/proc/net/dev" "Inter-|   Receive |  Transmit\n face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n    lo: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n  eth0: $n 10 0 0 0 0 0 0 100 1 0 0 0 0 0 0\n"; sleep 0.2; done) &
}
# A `who` first on the daemon's PATH that lists two users.
busy_user() {
    printf '#!/bin/sh\necho "alice pts/0 2026-12-22 10:00"\necho "bob pts/1 2026-12-22 10:01"\n' >"$T/bin/who"
    chmod +x "$T/bin/who"
    export PATH="$T/bin:$PATH"
}

# expect_check_resets KEY TEXT: with KEY enabled and a one-second check period
# (the case has made its source busy), activity keeps resetting the idle timer
# and the status line ends with TEXT.
expect_check_resets() {
    config "$1=enabled" "BUSY_CHECK_PERIOD=1"
    start_daemon -F --verbose-log "${FILES[@]}" -i lo
    local line
    line=$(next_status_line 40)
    assert_status_ends "$line" "$2"
    case "$line" in *"] Idle timer 0.0 / 15 min"*) ;; *) fail "the timer was not kept reset: $line" ;; esac
}

# expect_every_interface ARGUMENTS...: started with these arguments, the
# daemon sees loopback traffic and frames arriving on a veth end alike.
expect_every_interface() {
    veth_pair
    put "$T/ports" '22\n'
    start_daemon -F --verbose-log "${FILES[@]}" "$@"
    wait_for "No sleep state chosen"
    wait_for_packet_socket
    "$IW_TOOL" udp 127.0.0.1 999 127.0.0.1 22
    local line
    line=$(next_status_line 40)
    assert_status_ends "$line" "important network traffic (src ip 127.0.0.1, src port 999, dst port 22)"
    "$IW_TOOL" inject iwb 777 22
    line=$(next_status_line 40)
    assert_status_ends "$line" "important network traffic (src ip 10.9.0.1, src port 777, dst port 22)"
}

# wait_for_file TEST PATH: true once `[ TEST PATH ]` holds, within 10 s; false
# when it never does.
wait_for_file() {
    local i
    for ((i = 0; i < 200; i++)); do
        [ "$1" "$2" ] && return 0
        sleep 0.05
    done
    return 1
}

# private_system_bus: starts a dbus-daemon of the case's own, with a bus
# configuration of its own, listening on $T/system_bus_socket, and points
# DBUS_SYSTEM_BUS_ADDRESS at it; the host's buses stay out of reach.
private_system_bus() {
    command -v dbus-daemon >/dev/null || e2e_unavailable "dbus-daemon is missing"
    cat >"$T/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path=$T/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="root"/>
    <allow own="org.freedesktop.login1"/>
    <allow own="org.freedesktop.systemd1"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
    dbus-daemon --config-file="$T/bus.conf" --nofork --nopidfile --nosyslog \
        >"$T/bus.stdout" 2>"$T/bus.stderr" &
    wait_for_file -S "$T/system_bus_socket" ||
        fail "the private bus did not start: $(cat "$T/bus.stderr")"
    export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$T/system_bus_socket"
}

# start_fake_logind [sessions]: on the private bus, a stand-in for logind that
# answers ListInhibitors from $T/inhibitors (one "WHAT|WHO|WHY|MODE" a line,
# reread on every call; rewrite it with put). With "sessions" it also lists the
# sessions of $T/sessions (one "ID|UID|USER|SEAT|CLASS|TTY|REMOTE_HOST|
# IDLE_HINT|IDLE_SINCE" a line, see fake_logind.cpp). Its pid is in
# LOGIND_PID; $T/logind.calls gets a line for every call it answered.
start_fake_logind() {
    if [ "${1:-}" = sessions ]; then
        [ -e "$T/sessions" ] || : >"$T/sessions"
        start_fake_service "${FAKE_LOGIND:-}" inhibitors logind "$T/sessions"
    else
        start_fake_service "${FAKE_LOGIND:-}" inhibitors logind
    fi
    LOGIND_PID=$FAKE_PID
}

# start_fake_service PROGRAM LIST NAME [ARGUMENT]: starts a stand-in on the
# private bus with $T/LIST (made empty when missing) and ARGUMENT, its calls
# going to $T/NAME.calls; its pid lands in FAKE_PID once it owns its name.
start_fake_service() {
    [ -n "$1" ] && [ -x "$1" ] || e2e_unavailable "the fake $3 was not built (the build found no sd-bus)"
    [ -e "$T/$2" ] || : >"$T/$2"
    rm -f "$T/$3.ready"
    "$1" "$T/$2" "$T/$3.ready" ${4:+"$4"} >>"$T/$3.calls" 2>>"$T/$3.stderr" &
    FAKE_PID=$!
    wait_for_file -e "$T/$3.ready" || fail "the fake $3 did not start: $(cat "$T/$3.stderr")"
}

# stop_fake_logind: ends the stand-in; its name leaves the bus.
stop_fake_logind() {
    kill "$LOGIND_PID"
    wait "$LOGIND_PID" 2>/dev/null || true
}

# start_fake_notify: a notification socket of the case's own at
# $T/notify.sock, as the service manager's would be; every datagram it
# receives becomes a line of $T/notify. Run the daemon with
# NOTIFY_SOCKET=$T/notify.sock.
start_fake_notify() {
    [ -n "${FAKE_NOTIFY:-}" ] && [ -x "$FAKE_NOTIFY" ] || fail "FAKE_NOTIFY must name the built fake_notify"
    rm -f "$T/notify.ready"
    "$FAKE_NOTIFY" "$T/notify.sock" "$T/notify.ready" >>"$T/notify" 2>>"$T/notify.stderr" &
    wait_for_file -e "$T/notify.ready" || fail "the fake notification socket did not start: $(cat "$T/notify.stderr")"
}

# status_json FILTER: the value FILTER picks from the status file
# $T/status/status.json, as jq prints it compactly.
status_json() {
    command -v jq >/dev/null || e2e_unavailable "jq is missing"
    jq -c "$1" "$T/status/status.json"
}

# wait_for_status FILTER VALUE [SECONDS]: until the status file's FILTER
# gives VALUE (as jq -c prints it).
wait_for_status() {
    local i
    for ((i = 0; i < ${3:-10} * 20; i++)); do
        [ "$(status_json "$1" 2>/dev/null)" = "$2" ] && return 0
        sleep 0.05
    done
    fail "the status file's $1 is $(status_json "$1" 2>&1), not $2, after ${3:-10}s"
}

# status_command ARGUMENTS...: runs idlewarden --status with them; its output
# in $T/status.out, its exit status in EXIT_STATUS.
status_command() {
    set +e
    "$IDLEWARDEN" --status "$@" >"$T/status.out" 2>"$T/status.err"
    EXIT_STATUS=$?
    set -e
}

# hold_tcp ADDR PORT: a listener of the case's own on ADDR:PORT with one client
# connected that sends nothing; the client's port lands in CLIENT_PORT and the
# tool's pid in HOLD_PID (kill -USR1 closes the client).
hold_tcp() {
    rm -f "$T/hold.ready"
    "$IW_TOOL" hold-tcp "$1" "$2" "$T/hold.ready" 2>>"$T/hold.stderr" &
    HOLD_PID=$!
    wait_for_file -s "$T/hold.ready" || fail "no TCP connection held: $(cat "$T/hold.stderr")"
    CLIENT_PORT=$(cat "$T/hold.ready")
}

# expect_open_connection ADDR: with the connection check on, a silent client
# connected to the case's own listener on the listed port 22 keeps the timer
# reset, and the status line names the client's address and port; once the
# client has closed, the check finds nothing and the timer runs on.
expect_open_connection() {
    veth_pair
    put "$T/ports" '22\n'
    config "CONNECTION_CHECKING=enabled" "BUSY_CHECK_PERIOD=1"
    hold_tcp "$1" 22
    # Frames are captured on the veth only: what the status line shows comes
    # from the check, not from the handshake's frames on loopback.
    start_daemon -F --verbose-log "${FILES[@]}" -i iwa
    local line
    line=$(next_status_line 40)
    assert_status_ends "$line" "open connection (src ip $1, src port $CLIENT_PORT, dst port 22)"
    case "$line" in *"] Idle timer 0.0 / 15 min"*) ;; *) fail "the timer was not kept reset: $line" ;; esac
    kill -USR1 "$HOLD_PID"
    # A line within 3 s of the close may still read 0.0; the one after it may not.
    line=$(next_status_line 40)
    case "$line" in *"] Idle timer 0.0 / 15 min"*) line=$(next_status_line 40) ;; esac
    case "$line" in
    *"] Idle timer 0.0 / 15 min"*) fail "a closed connection kept the timer reset: $line" ;;
    esac
    assert_status_ends "$line" "open connection (src ip $1, src port $CLIENT_PORT, dst port 22)"
    [ "$(count_lines "WARNING - Cannot list open TCP connections")" -eq 0 ] ||
        fail "the connection check failed"
}

# now_ms: the wall clock in milliseconds.
now_ms() { local t=${EPOCHREALTIME/./}; echo $((t / 1000)); }

# wait_within SECONDS TEXT [FILE] [COUNT]: COUNT lines (default 1) with TEXT are
# there no later than SECONDS after the case called this (it waits up to 10 s,
# to say how late they were).
wait_within() {
    local limit_ms=$(($1 * 1000)) file=${3:-$LOG} want=${4:-1} start took i
    start=$(now_ms)
    for ((i = 0; i < 400; i++)); do
        if [ "$(count_lines "$2" "$file")" -ge "$want" ]; then
            took=$(($(now_ms) - start))
            [ "$took" -le "$limit_ms" ] || fail "'$2' took ${took} ms, more than $1 s"
            return 0
        fi
        sleep 0.025
    done
    fail "no $want line(s) with '$2' in $file within 10s"
}

# stop_within SECONDS: SIGTERM ends the daemon started last within SECONDS,
# with status 0 and its closing lines.
stop_within() {
    local start took
    start=$(now_ms)
    kill -TERM "$DAEMON_PID"
    wait_for_exit 10
    took=$(($(now_ms) - start))
    [ "$took" -le $(($1 * 1000)) ] || fail "SIGTERM took ${took} ms to end the daemon, more than $1 s"
    [ "$EXIT_STATUS" -eq 0 ] || fail "exit status $EXIT_STATUS after SIGTERM"
}

# The logger's timestamp and the daemon's messages, as extended regular expressions.
LOG_STAMP='\[[A-Z][a-z]{2} [A-Z][a-z]{2} [0-9]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}:[0-9]{6} [A-Za-z0-9+-]+\]'
LOG_MESSAGES='Log file open|Closing log file|Service starting|Service stopping|Available sleep states:( [a-z]+)+|Using sleep state [a-z]+|(WARNING|ERROR) - [^[]+|Watching [^[]+|Timer expired, sleeping \([a-z]+\)|Idle for [^[]+|Returning from sleep \([a-z]+\)|Slept for [^[]+|Suspend detected, resetting timer|Idle timer [0-9]+\.[0-9] / [0-9]+ min, last reset for [^[]+'

# assert_whole_lines FILE...: every line is one whole line of the logger: its
# timestamp, a blank and one of the daemon's messages, ending the line; no line
# carries a second timestamp or a piece of another; the file ends with a newline.
assert_whole_lines() {
    local file bad
    for file in "$@"; do
        [ -s "$file" ] || continue
        [ -z "$(tail -c 1 "$file")" ] || fail "$file does not end with a newline: ...$(tail -c 80 "$file")"
        bad=$(grep -avxE "$LOG_STAMP ($LOG_MESSAGES)" "$file" | head -n 5 || true)
        [ -z "$bad" ] || fail "lines of $file that are not whole logger lines: $bad"
    done
}

# assert_not_glued FILE: no line holds a timestamp anywhere but at its start.
assert_not_glued() {
    local bad
    bad=$(grep -aE ".$LOG_STAMP" "$1" | head -n 5 || true)
    [ -z "$bad" ] || fail "glued lines in $1: $bad"
}

# proc_status PID FIELD: a field of /proc/PID/status, such as VmRSS (in kB).
proc_status() { awk -v f="$2:" '$1 == f { print $2 }' "$PROC/$1/status"; }

# fd_count PID: how many descriptors the process has open.
fd_count() { find "$PROC/$1/fd" -mindepth 1 -maxdepth 1 | wc -l; }

# fake_wakeup_count COUNT: binds the fixture $T/wakeup_count, holding COUNT,
# over /sys/power/wakeup_count (in the case's own tmpfs on /sys/power).
fake_wakeup_count() {
    put "$T/wakeup_count" "$1\n"
    : >/sys/power/wakeup_count
    mount --bind "$T/wakeup_count" /sys/power/wakeup_count
    [ "$(cat /sys/power/wakeup_count)" = "$1" ] ||
        fail "the wakeup_count fixture is not what /sys/power/wakeup_count shows"
}

# fake_net_class NAME...: covers /sys/class/net with a tmpfs holding, for each
# NAME, a directory with carrier "1" and no device (as a veth has), so that
# nothing the daemon reads or writes there reaches the host's interfaces.
fake_net_class() {
    local name
    mount -t tmpfs -o size=64k,mode=0755 idlewarden-net /sys/class/net
    [ "$(stat -f -c %T /sys/class/net)" = tmpfs ] || fail "could not cover /sys/class/net with a tmpfs"
    for name in "$@"; do
        mkdir -p "/sys/class/net/$name"
        echo 1 >"/sys/class/net/$name/carrier"
    done
}

# start_fake_systemd: on the private bus, a stand-in for systemd's manager
# that lists the timers of $T/timers (one "NAME|ELAPSE" a line, the elapse in
# seconds since the epoch, reread on every call; rewrite it with put). Its pid
# is in SYSTEMD_PID; $T/systemd.calls gets a line for every call it answered.
start_fake_systemd() {
    start_fake_service "${FAKE_SYSTEMD:-}" timers systemd
    SYSTEMD_PID=$FAKE_PID
}

# start_sshd: the real sshd (IW_SSHD, or the one the test command unpacks)
# listening on 127.0.0.1:22 of the case's network namespace, root logging on
# with the key $T/client_key, recording logins in the case's own
# /var/run/utmp, and giving its terminals from a devpts instance of the case's
# own on /dev/pts, so that nothing the case does to a terminal reaches the
# host's.
start_sshd() {
    SSHD=${IW_SSHD:-/var/cache/idlewarden-tests/openssh/usr/sbin/sshd}
    [ -x "$SSHD" ] || e2e_unavailable "no sshd at $SSHD (tools/test.sh unpacks one)"
    command -v ssh >/dev/null && command -v ssh-keygen >/dev/null || e2e_unavailable "the SSH client is missing"
    mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts /dev/pts ||
        e2e_unavailable "cannot mount a devpts instance of the case's own"
    mount --bind /dev/pts/ptmx /dev/ptmx
    [ -z "$(find /dev/pts -mindepth 1 -maxdepth 1 ! -name ptmx)" ] || fail "the case's devpts is not its own"
    # /var/run is /run, the case's own; sshd writes to a utmp that exists.
    : >/var/run/utmp
    mkdir -p -m 0755 /run/sshd
    if ! getent passwd sshd >/dev/null; then
        cp /etc/passwd "$T/passwd"
        echo 'sshd:x:65534:65534:sshd:/run/sshd:/usr/sbin/nologin' >>"$T/passwd"
        mount --bind "$T/passwd" /etc/passwd
    fi
    ssh-keygen -q -t ed25519 -N '' -f "$T/host_key"
    ssh-keygen -q -t ed25519 -N '' -f "$T/client_key"
    cp "$T/client_key.pub" "$T/authorized_keys"
    cat >"$T/sshd_config" <<CONFIG
ListenAddress 127.0.0.1:22
HostKey $T/host_key
AuthorizedKeysFile $T/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PidFile $T/sshd.pid
CONFIG
    "$SSHD" -f "$T/sshd_config" -E "$T/sshd.log" || fail "sshd did not start: $(cat "$T/sshd.log")"
}

# ssh_terminal_session: SSH_USER (default root) logs on over SSH with a
# terminal (ssh -tt) whose program reads every key at once, as a shell does;
# the client's keyboard is the FIFO on descriptor 5 (printf x >&5 types a
# key). Once the login is up, TERMINAL names its device (/dev/pts/N),
# SSH_LEADER the pid of the shell's parent (for root, sshd's process for the
# session, logind's Leader), and utmp holds the login.
ssh_terminal_session() {
    mkfifo "$T/keys"
    exec 5<>"$T/keys"
    # Written by the login's shell, which may not be root's.
    : >"$T/login.ready"
    chmod 0666 "$T/login.ready"
    ssh -tt -i "$T/client_key" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
        -o BatchMode=yes "${SSH_USER:-root}@127.0.0.1" \
        "stty raw -echo; echo \$PPID \$(tty) >$T/login.ready; exec cat >/dev/null" \
        <"$T/keys" >"$T/ssh.out" 2>>"$T/ssh.stderr" &
    wait_for_file -s "$T/login.ready" || fail "no SSH login: $(cat "$T/ssh.stderr" "$T/sshd.log")"
    read -r SSH_LEADER TERMINAL <"$T/login.ready"
    [ -c "$TERMINAL" ] || fail "the login's terminal is '$TERMINAL'"
    grep -qa "${TERMINAL#/dev/}" /var/run/utmp || fail "sshd recorded no login in utmp"
}

# age_terminal MINUTES: the last input on $TERMINAL was that long ago.
age_terminal() { touch -a -c -d "-$1 minutes" "$TERMINAL"; }
