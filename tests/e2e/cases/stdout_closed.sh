# The log on standard output (its file cannot be opened), and the reader of
# that pipe gone: the writes fail, but the daemon lives on (SIGPIPE is
# ignored) and still stops cleanly on SIGTERM.
source "$(dirname "$0")/../lib.sh"

mkfifo "$T/out"
exec 5<>"$T/out"  # a reader (and writer) that the daemon's output can reach
"$IDLEWARDEN" -F "${FILES[@]}" -i lo -l "$T/missing/idlewarden.log" >"$T/out" 2>"$T/stderr" &
DAEMON_PID=$!
timeout 10 grep -m1 -q "] Watching " <&5 || fail "no Watching line on standard output"
exec 5<&-  # the last reader leaves
# Signals are handled in the order they came: the SIGUSR1 lines are written
# into the broken pipe before SIGTERM is acted on.
kill -USR1 "$DAEMON_PID"
kill -USR2 "$DAEMON_PID"
kill -TERM "$DAEMON_PID"
wait_for_exit 5
[ "$EXIT_STATUS" -eq 0 ] || fail "exit status $EXIT_STATUS (141 is SIGPIPE)"
[ ! -e "$PIDFILE" ] || fail "pid file left behind"
grep -q "Cannot open log file $T/missing/idlewarden.log: No such file or directory" "$T/stderr" ||
    fail "the log file's failure was not reported"
