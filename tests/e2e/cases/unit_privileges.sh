# The daemon does its whole job with no more than the systemd unit grants:
# root with only CAP_NET_RAW in its bounding set and no new privileges, on a
# read-only file system except /run, /var/log and the state file. It opens
# the packet socket, writes its pid file and log, sees an open connection
# and a datagram, runs the user check, sleeps into the state file, reopens
# its log on SIGHUP and stops cleanly, with nothing on standard error.
source "$(dirname "$0")/../lib.sh"
command -v setpriv >/dev/null || e2e_unavailable "setpriv (util-linux) is missing"
command -v perl >/dev/null || e2e_unavailable "perl is missing"

# Only this namespace's copy of the root mount turns read-only (a bind
# remount changes the mount, not the file system); /run, /var/log, the state
# file and the scratch directory are mounts of their own and stay writable.
mount -o remount,bind,ro /
EXTRA_CLEANUP="mount -o remount,bind,rw /"
touch /idlewarden-ro-test 2>/dev/null && fail "the root is still writable"
touch "$T/rw" /run/rw /var/log/rw || fail "a writable place is read-only"
rm -f "$T/rw" /run/rw /var/log/rw

IN_ROOT=(setpriv --bounding-set -all,+net_raw --inh-caps -all --ambient-caps -all --no-new-privs --)
put "$T/ports" '22\n'
config IDLE_TIMEOUT=5 SLEEP_STATE=freeze BUSY_CHECK_PERIOD=1 USER_CHECKING=enabled \
    CONNECTION_CHECKING=enabled IPV6_TRAFFIC=enabled

"${IN_ROOT[@]}" "$IDLEWARDEN" --check-config "${FILES[@]}" >"$T/check" 2>&1 ||
    fail "--check-config failed: $(cat "$T/check")"

start_daemon -F --verbose-log "${FILES[@]}" -i lo
wait_for "Watching " "$LOG" 10
grep -qE '^CapBnd:[[:space:]]*0*2000$' "/proc/$DAEMON_PID/status" ||
    fail "the daemon's bounding set is not CAP_NET_RAW alone: $(grep Cap "/proc/$DAEMON_PID/status")"
grep -qE '^NoNewPrivs:[[:space:]]*1$' "/proc/$DAEMON_PID/status" || fail "no_new_privs is not set"
wait_for_packet_socket lo
[ "$(cat "$PIDFILE")" = "$DAEMON_PID" ] || fail "the pid file does not hold the daemon's pid"

# A silent connection to port 22, then a datagram.
perl -MIO::Socket::INET -e '
    my $l = IO::Socket::INET->new(LocalAddr => "127.0.0.1", LocalPort => 22, Listen => 1, ReuseAddr => 1) or die;
    my $c = IO::Socket::INET->new(PeerAddr => "127.0.0.1", PeerPort => 22) or die;
    my $s = $l->accept or die;
    sleep 3600;' &
conn=$!
line=$(next_status_line 40)
case "$line" in *"last reset for open connection (src ip 127.0.0.1, "*) ;; *) fail "no open connection in: $line" ;; esac
kill "$conn"
wait "$conn" 2>/dev/null || true
"$IW_TOOL" udp 127.0.0.1 999 127.0.0.1 22
line=$(next_status_line 40)
assert_status_ends "$line" "important network traffic (src ip 127.0.0.1, src port 999, dst port 22)"

mv "$LOG" "$LOG.1"
kill -HUP "$DAEMON_PID"
wait_for "] Log file open" "$LOG" 10

kill -TERM "$DAEMON_PID"
wait_for_exit 10
[ "$EXIT_STATUS" -eq 0 ] || fail "exit status $EXIT_STATUS"
[ ! -e "$PIDFILE" ] || fail "pid file left behind"
grep -F -e "ERROR" -e "WARNING" "$LOG.1" "$LOG" && fail "warnings or errors in the log"
[ ! -s "$T/stderr" ] || fail "standard error: $(cat "$T/stderr")"

# The sleep itself, at once with IDLE_TIMEOUT=0.
config IDLE_TIMEOUT=0 SLEEP_STATE=freeze
put "$T/state" 'freeze mem disk\n'
start_daemon -F "${FILES[@]}" -i lo
wait_for "Returning from sleep (freeze)" "$LOG" 10
[ "$(cat /sys/power/state)" = freeze ] || fail "the state file holds '$(cat /sys/power/state)'"
kill -TERM "$DAEMON_PID"
wait_for_exit 10
[ "$EXIT_STATUS" -eq 0 ] || fail "exit status $EXIT_STATUS"
grep -F "ERROR" "$LOG" && fail "errors in the log"
[ "$(cat "$T/stderr")" = "idlewarden: WARNING - $T/config:1: IDLE_TIMEOUT=0: the machine sleeps again about a second after every wake-up" ] ||
    fail "standard error: $(cat "$T/stderr")"
