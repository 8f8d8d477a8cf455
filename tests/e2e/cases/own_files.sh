# The pid file and the log are the daemon's own files: a symbolic link planted
# under either name is never followed (the pid file's stops start-up, the
# log's sends the log to standard output), a user's lock on the stale,
# readable pid file does not keep the daemon from starting, nor does a lock
# file that a user planted and locked, and /dev/null
# takes a log that is to be thrown away.
source "$(dirname "$0")/../lib.sh"

put "$T/ports" '22\n'
config "SLEEP_STATE=mem"
put "$T/precious" 'not for the daemon\n'

# A link where the pid file goes, to a file and to nowhere yet.
for target in "$T/precious" "$T/created"; do
    ln -sfn "$target" "$PIDFILE"
    start_daemon -F "${FILES[@]}" -i lo
    wait_for_exit 5
    [ "$EXIT_STATUS" -eq 1 ] || fail "exit status $EXIT_STATUS with a linked pid file"
    [ "$(cat "$T/stderr")" = "idlewarden: ERROR - Pid file /var/run/idlewarden.pid is a symbolic link, refused" ] ||
        fail "standard error with a linked pid file: $(cat "$T/stderr")"
    [ -L "$PIDFILE" ] || fail "the link was removed"
done
rm "$PIDFILE"
[ "$(cat "$T/precious")" = "not for the daemon" ] || fail "written through the pid file's link"
[ ! -e "$T/created" ] || fail "a file was created through the pid file's link"

# A link where the log goes: the log goes to standard output instead.
ln -sfn "$T/precious" "$LOG"
start_daemon -F "${FILES[@]}" -i lo
wait_for "] Watching " "$T/stdout"
grep -qxF "idlewarden: WARNING - Log file $LOG is a symbolic link, refused" "$T/stderr" ||
    fail "standard error with a linked log: $(cat "$T/stderr")"
kill -TERM "$DAEMON_PID"
wait_for_exit 5
[ "$EXIT_STATUS" -eq 0 ] || fail "exit status $EXIT_STATUS with a linked log"
[ "$(cat "$T/precious")" = "not for the daemon" ] || fail "written through the log's link"
rm "$LOG"

# After an unclean exit the pid file stays behind, readable by all; a user who
# locks it through a read-only descriptor is no instance of the daemon.
echo 999999 >"$PIDFILE"
chmod 0644 "$PIDFILE"
setpriv --reuid=65534 --regid=65534 --clear-groups flock --shared --nonblock "$PIDFILE" sleep 60 &
holder=$!
for _ in $(seq 50); do
    grep -q ' FLOCK .* READ ' /proc/locks && break
    sleep 0.1
done
grep -q ' FLOCK .* READ ' /proc/locks || fail "the user could not lock the pid file"
# Only root can open the lock itself.
setpriv --reuid=65534 --regid=65534 --clear-groups sh -c ": <'$PIDFILE.lock'" 2>/dev/null &&
    fail "a user could open the lock file"
put "$T/state" 'freeze mem disk\n'  # every start empties it
start_daemon -F "${FILES[@]}" -i lo
wait_for "] Watching "
[ "$(cat "$PIDFILE")" = "$DAEMON_PID" ] || fail "the pid file does not hold the daemon's pid"
[ "$(stat -c %a "$PIDFILE")" = 644 ] || fail "the pid file is not readable by all"
[ "$(stat -c %a "$PIDFILE.lock")" = 600 ] || fail "the lock file is open to others"
setpriv --reuid=65534 --regid=65534 --clear-groups sh -c ": <'$PIDFILE.lock'" 2>/dev/null &&
    fail "a user could open the lock file"
setpriv --reuid=65534 --regid=65534 --clear-groups cat "$PIDFILE" >/dev/null ||
    fail "a user cannot read the pid file"
kill -TERM "$DAEMON_PID"
wait_for_exit 5
[ "$EXIT_STATUS" -eq 0 ] || fail "exit status $EXIT_STATUS beside the user's lock"
[ ! -e "$PIDFILE" ] && [ ! -e "$PIDFILE.lock" ] || fail "the pid file or its lock was left behind"
kill "$holder"

# In a pid directory that others can write, a user plants the lock file and
# holds its lock: the daemon refuses the file, makes a fresh one of its own
# and starts.
mkdir -m 1777 /run/pub
pub=/run/pub/idlewarden.pid
setpriv --reuid=65534 --regid=65534 --clear-groups flock --nonblock "$pub.lock" sleep 60 &
planter=$!
for _ in $(seq 50); do
    [ -e "$pub.lock" ] && grep -q ' FLOCK .* WRITE ' /proc/locks && break
    sleep 0.1
done
[ "$(stat -c %u "$pub.lock")" = 65534 ] || fail "the user could not plant the lock"
put "$T/state" 'freeze mem disk\n'
starts=$(count_lines "] Watching ")
start_daemon -F "${FILES[@]}" -i lo --pidfile "$pub"
wait_for "] Watching " "$LOG" 10 $((starts + 1))
grep -qxF "idlewarden: WARNING - $pub.lock is not the daemon's own file, refused" "$T/stderr" ||
    fail "standard error with a planted lock: $(cat "$T/stderr")"
grep -qF "] WARNING - $pub.lock is not the daemon's own file, refused" "$LOG" || fail "the refusal is not logged"
[ "$(cat "$pub")" = "$DAEMON_PID" ] || fail "the pid file does not hold the daemon's pid"
[ "$(stat -c '%u %a' "$pub.lock")" = "0 600" ] || fail "the lock is not the daemon's: $(stat -c '%u %a' "$pub.lock")"
kill -TERM "$DAEMON_PID"
wait_for_exit 5
[ "$EXIT_STATUS" -eq 0 ] || fail "exit status $EXIT_STATUS beside a planted lock"
kill "$planter"

# A log that is to be thrown away: /dev/null, and nothing on standard output.
put "$T/state" 'freeze mem disk\n'
start_daemon -F "${FILES[@]}" -i lo --log /dev/null --verbose-log
for _ in $(seq 50); do
    [ "$(cat "$PIDFILE" 2>/dev/null)" = "$DAEMON_PID" ] && break
    sleep 0.1
done
[ "$(cat "$PIDFILE" 2>/dev/null)" = "$DAEMON_PID" ] || fail "the daemon with --log /dev/null did not start"
kill -TERM "$DAEMON_PID"
wait_for_exit 5
[ "$EXIT_STATUS" -eq 0 ] || fail "exit status $EXIT_STATUS with --log /dev/null"
[ ! -s "$T/stdout" ] || fail "the log went to standard output: $(head -n 3 "$T/stdout")"
[ ! -s "$T/stderr" ] || fail "standard error with --log /dev/null: $(cat "$T/stderr")"
[ -c /dev/null ] || fail "/dev/null is no longer a character device"
