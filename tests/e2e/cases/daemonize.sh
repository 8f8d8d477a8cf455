# -D: the started process ends with status 0 and the detached one keeps
# running; the pid file, named relatively, is created under / and holds the
# detached process's id; SIGTERM removes it. The daemon runs in a scratch root,
# so its / is $T/root and the real / stays untouched.
source "$(dirname "$0")/../lib.sh"

name="idlewarden-e2e.pid"
scratch_root
cd "$T"
start_daemon -D "${FILES[@]}" --pidfile "$name"
wait_for_exit 5
[ "$EXIT_STATUS" -eq 0 ] || fail "the started process ended with $EXIT_STATUS"
wait_for "No sleep state chosen"
[ -s "$T/root/$name" ] || fail "no pid file /$name"
[ ! -e "$T/$name" ] || fail "the pid file was created in the starting directory"
[ ! -e "/$name" ] || fail "the pid file escaped the scratch root"
pid=$(cat "$T/root/$name")
[ "$(wc -l <"$T/root/$name")" -eq 1 ] || fail "pid file is not one line"
[ "$pid" != "$DAEMON_PID" ] || fail "the pid file holds the started process, not the detached one"
kill -0 "$pid" || fail "the detached process $pid is not running"
[ ! -s "$T/stdout" ] || fail "the detached daemon wrote to the terminal"
kill -TERM "$pid"
wait_gone "$pid" 5
[ ! -e "$T/root/$name" ] || fail "pid file /$name left behind"
assert_order "$LOG" "] Service starting" "] Service stopping" "] Closing log file"
