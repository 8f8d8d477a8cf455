#!/usr/bin/env bash
# Shows idlewarden doing its whole job, in about a minute and a half, without
# putting this machine to sleep: the real daemon runs in private mount,
# network and PID namespaces, where /sys/power/state is a file in a scratch
# tmpfs, traffic goes over the namespace's own loopback only, and everything
# (processes, mounts, files) ends with the namespaces.
# Run as root: sudo bash tools/demo.sh. Builds the daemon first if needed
# (IDLEWARDEN=path uses a daemon built elsewhere).
set -euo pipefail
cd "$(dirname "$0")/.."

say() { printf '\n==> %s\n' "$*"; }
die() {
    printf '\ndemo failed: %s\n' "$*" >&2
    exit 1
}

if [ "${1:-}" != --inside ]; then
    [ "$(id -u)" -eq 0 ] || die "run it as root: sudo bash tools/demo.sh"
    if [ -z "${IDLEWARDEN:-}" ]; then
        missing=()
        for package in cmake make g++ pkg-config libsystemd-dev nlohmann-json3-dev iproute2 util-linux; do
            dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
                missing+=("$package")
        done
        if [ "${#missing[@]}" -gt 0 ]; then
            echo "Installing: ${missing[*]}"
            apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
        fi
        echo "Building the daemon (build/idlewarden)..."
        cmake --preset default -DIDLEWARDEN_TESTS=OFF >/dev/null
        cmake --build --preset default --target idlewarden -j "$(nproc)" >/dev/null
        IDLEWARDEN=$PWD/build/idlewarden
    fi
    [ -x "$IDLEWARDEN" ] || die "no daemon at $IDLEWARDEN"
    command -v unshare >/dev/null || die "unshare (util-linux) is missing"
    command -v ip >/dev/null || die "ip (iproute2) is missing"
    export IDLEWARDEN
    # Handles on the namespaces this shell is in. The copy inside compares its
    # own with them before it mounts anything; unlike a variable, they cannot
    # claim "inside" when the namespaces are the same.
    exec 7</proc/self/ns/pid 8</proc/self/ns/mnt 9</proc/self/ns/net
    exec unshare --pid --fork --kill-child --mount-proc --mount --net --propagation private \
        bash "$0" --inside
fi

# ---- Inside the namespaces ----
for ns in pid:7 mnt:8 net:9; do
    outer=$(stat -L -c %i "/proc/self/fd/${ns#*:}" 2>/dev/null) || outer=
    inner=$(stat -L -c %i "/proc/self/ns/${ns%:*}")
    [ -n "$outer" ] && [ "$outer" != "$inner" ] ||
        die "not inside private ${ns%:*} namespaces of its own; refusing to mount anything"
done
[ "$$" -eq 1 ] || die "not the init process of a PID namespace of its own; refusing to mount anything"
exec 7<&- 8<&- 9<&-

# The daemon may have been built under /tmp, which the scratch file system
# below covers: keep the binary open and copy it across once the cover is on.
exec 3<"$IDLEWARDEN"

# Scratch file systems over every place the daemon writes; they vanish with
# the mount namespace.
# /tmp holds a copy of the binary, which with its debugging information is
# over 16 MiB.
for dir in /tmp /run /var/log /sys/power; do
    mount -t tmpfs -o size=64m,mode=0755 idlewarden-demo "$dir"
done
[ "$(stat -f -c %T /sys/power)" = tmpfs ] || die "could not cover /sys/power"
printf 'freeze mem disk\n' >/sys/power/state
ip link set lo up

T=/tmp/demo
mkdir "$T"
cat <&3 >"$T/idlewarden"
exec 3<&-
chmod 0755 "$T/idlewarden"
IDLEWARDEN=$T/idlewarden
LOG=/var/log/idlewarden.log
printf '22 SSH\n' >"$T/ports"
: >"$T/interfaces"
: >"$T/disks"
config=(ETH_INTERFACE=lo IDLE_TIMEOUT=1 SLEEP_STATE=freeze BUSY_CHECK_PERIOD=1 CONNECTION_CHECKING=enabled)
printf '%s\n' "${config[@]}" >"$T/config"
files=(--config "$T/config" --ports "$T/ports" --interfaces "$T/interfaces" --disks "$T/disks")
shown=0
# show_until TEXT SECONDS: prints the log's new lines as they come, until one
# holds TEXT.
show_until() {
    local text=$1 timeout=$2 i lines
    for ((i = 0; i < timeout * 10; i++)); do
        lines=0
        [ -f "$LOG" ] && lines=$(wc -l <"$LOG")
        if [ "$lines" -gt "$shown" ]; then
            sed -n "$((shown + 1)),${lines}p" "$LOG" | sed 's/^/    | /'
            if sed -n "$((shown + 1)),${lines}p" "$LOG" | grep -qF -- "$text"; then
                shown=$lines
                return 0
            fi
            shown=$lines
        fi
        sleep 0.1
    done
    die "no log line with '$text' within ${timeout}s"
}

# show_new: prints the lines logged since the last look.
show_new() {
    local lines=0
    [ -f "$LOG" ] && lines=$(wc -l <"$LOG")
    [ "$lines" -gt "$shown" ] && sed -n "$((shown + 1)),${lines}p" "$LOG" | sed 's/^/    | /'
    shown=$lines
}

say "The machine here is a sandbox: /sys/power/state is a scratch file that says
    '$(cat /sys/power/state)', and only loopback exists. The daemon gets port 22 (SSH)
    as its only important port and this configuration:
        ${config[*]}
    so it sleeps after one idle minute, checks every second and, with
    --verbose-log, logs a status line every 30 seconds."
"$IDLEWARDEN" -F --verbose-log "${files[@]}" >"$T/stdout" 2>"$T/stderr" &
daemon=$!
show_until "sleep state" 10
# The warnings and the "Watching " line follow at once.
sleep 0.5
show_new

say "A client opens a TCP connection to port 22 and then sends nothing, like an
    SSH session left at a prompt. No frame passes, but the connection check
    finds it every second; the status line (about 30 s after the start) says so."
# The client resets the connection when it ends, so that its close is one
# frame rather than four.
perl -MIO::Socket::INET -MSocket=SOL_SOCKET,SO_LINGER -e '
    my $l = IO::Socket::INET->new(LocalAddr => "127.0.0.1", LocalPort => 22, Listen => 1, ReuseAddr => 1) or die "listen: $!";
    my $c = IO::Socket::INET->new(PeerAddr => "127.0.0.1", PeerPort => 22) or die "connect: $!";
    my $s = $l->accept or die "accept: $!";
    $SIG{TERM} = sub { setsockopt($c, SOL_SOCKET, SO_LINGER, pack("ii", 1, 0)); exit 0 };
    sleep 3600;' &
conn=$!
show_until "last reset for open connection" 45
say "The client hangs up."
kill "$conn"
wait "$conn" 2>/dev/null || true

say "Two UDP datagrams to port 127.0.0.1:22. Each frame is important traffic and
    restarts the idle timer; the next status line names the last one."
for i in 1 2; do
    echo "hello $i" >/dev/udp/127.0.0.1/22 || true
    sleep 0.3
done
show_until "last reset for important network traffic" 45

say "Now nothing happens. One minute after the last frame the timer expires: the
    daemon logs 'Timer expired, sleeping (freeze)', writes the word into
    /sys/power/state (on a real machine the write returns at the wake-up),
    then logs 'Returning from sleep (freeze)' and starts counting again."
show_until "Returning from sleep (" 75
say "What the daemon wrote into the scratch /sys/power/state: '$(cat /sys/power/state)'"

say "SIGTERM stops the daemon."
kill -TERM "$daemon"
show_until "Closing log file" 10
status=0
wait "$daemon" || status=$?
[ "$status" -eq 0 ] || die "the daemon exited with status $status"
[ ! -s "$T/stderr" ] || { echo "Its standard error:"; sed 's/^/    | /' "$T/stderr"; }
say "Done: the daemon exited with status 0. The namespaces, their mounts and files
    go away with this script; the machine never slept."
