# -D: the started process ends with status 0 and the detached one keeps
# running; the pid file, named relatively, is created under / and holds the
# detached process's id; SIGTERM removes it.
source "$(dirname "$0")/../lib.sh"

name="idlewarden-e2e-$$-$RANDOM.pid"
EXTRA_CLEANUP="kill -KILL \$(cat /$name 2>/dev/null) 2>/dev/null; rm -f /$name"
cd "$T"
start_daemon -D "${FILES[@]}" --pidfile "$name"
wait_for_exit 5
[ "$EXIT_STATUS" -eq 0 ] || fail "the started process ended with $EXIT_STATUS"
wait_for "No sleep state chosen"
[ -s "/$name" ] || fail "no pid file /$name"
[ ! -e "$T/$name" ] || fail "the pid file was created in the starting directory"
pid=$(cat "/$name")
[ "$(cat "/$name")" = "$pid" ] && [ "$(wc -l <"/$name")" -eq 1 ] || fail "pid file is not one line"
[ "$pid" != "$DAEMON_PID" ] || fail "the pid file holds the started process, not the detached one"
kill -0 "$pid" || fail "the detached process $pid is not running"
[ ! -s "$T/stdout" ] || fail "the detached daemon wrote to the terminal"
kill -TERM "$pid"
for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$pid" 2>/dev/null && fail "the detached daemon did not stop"
[ ! -e "/$name" ] || fail "pid file /$name left behind"
assert_order "$LOG" "] Service starting" "] Service stopping" "] Closing log file"
