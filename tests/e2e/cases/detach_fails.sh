# -D when the daemon cannot fork (its user may run one process only, and a
# user other than root is held to that): the error is on standard error,
# status 1, and the pid file that start-up created and locked is removed again.
source "$(dirname "$0")/../lib.sh"

mkdir -m 0777 "$T/piddir"
# The build tree may be closed to other users (a clone in a private
# directory): run a copy that user 65534 can reach.
chmod 0755 "$T"
install -m 0755 "$IDLEWARDEN" "$T/bin/idlewarden"
IDLEWARDEN=$T/bin/idlewarden
IN_ROOT=(setpriv --reuid=65534 --regid=65534 --clear-groups -- prlimit --nproc=1:1 --)
start_daemon -D "${FILES[@]}" --pidfile "$T/piddir/idlewarden.pid"
wait_for_exit 5
[ "$EXIT_STATUS" -eq 1 ] || fail "exit status $EXIT_STATUS"
grep -qxF "idlewarden: ERROR - Cannot detach: Resource temporarily unavailable" "$T/stderr" ||
    fail "standard error: $(cat "$T/stderr")"
[ ! -e "$T/piddir/idlewarden.pid" ] || fail "the pid file was left behind"
[ ! -e "$LOG" ] || fail "the log was opened"
