# SIGUSR1 closes the log and SIGUSR2 opens it again under its name, as a log
# rotation does; sent back to back they still close first and then reopen.
# A SIGUSR2 while the log is open reopens it.
# SIGTERM while the log is closed writes nothing anywhere.
source "$(dirname "$0")/../lib.sh"

start_daemon -F "${FILES[@]}"
wait_for "No sleep state chosen"

kill -USR1 "$DAEMON_PID"
wait_for "] Closing log file"
mv "$LOG" "$LOG.1"
kill -USR2 "$DAEMON_PID"
wait_for "] Log file open"
[ "$(tail -n 1 "$LOG.1" | grep -c '] Closing log file$')" -eq 1 ] || fail "old log does not end with its closing"
[ "$(head -n 1 "$LOG" | grep -c '] Log file open$')" -eq 1 ] || fail "new log does not start with its opening"

# Back to back: both lines, in order, and the file stays open afterwards.
kill -USR1 "$DAEMON_PID"
kill -USR2 "$DAEMON_PID"
wait_for "] Log file open" "$LOG" 5 2
assert_order "$LOG" "] Log file open" "] Closing log file" "] Log file open"

# SIGUSR2 while the log is open reopens it, as SIGHUP does, and the log stays
# in its file.
mv "$LOG" "$LOG.2"
kill -USR2 "$DAEMON_PID"
wait_for "] Log file open" "$LOG" 5
[ "$(tail -n 1 "$LOG.2" | grep -c '] Closing log file$')" -eq 1 ] || fail "the reopened log does not end with its closing"
[ "$(head -n 1 "$LOG" | grep -c '] Log file open$')" -eq 1 ] || fail "the log after a reopen does not start with its opening"
kill -USR2 "$DAEMON_PID"
wait_for "] Log file open" "$LOG" 5 2
assert_order "$LOG" "] Log file open" "] Closing log file" "] Log file open"

# Closed, then stopped: the pid file goes and no log gets another line.
kill -USR1 "$DAEMON_PID"
wait_for "] Closing log file" "$LOG" 5 2
before=$(cat "$LOG" "$LOG.1" "$LOG.2" | md5sum)
kill -TERM "$DAEMON_PID"
wait_for_exit 5
[ "$EXIT_STATUS" -eq 0 ] || fail "exit status $EXIT_STATUS"
[ "$(cat "$LOG" "$LOG.1" "$LOG.2" | md5sum)" = "$before" ] || fail "a closed log was written to"
[ ! -s "$T/stdout" ] || fail "lines went to standard output: $(cat "$T/stdout")"
[ ! -e "$PIDFILE" ] || fail "pid file left behind"
