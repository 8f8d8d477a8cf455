# SIGTERM and SIGINT stop the daemon: "Service stopping", then "Closing log
# file", the pid file removed, exit status 0.
source "$(dirname "$0")/../lib.sh"

for signal in TERM INT; do
    rm -f "$LOG"
    put "$T/state" "freeze mem disk\n"  # the start-up probe truncates a plain file
    start_daemon -F "${FILES[@]}"
    wait_for "No sleep state chosen"
    [ "$(cat "$PIDFILE")" = "$DAEMON_PID" ] || fail "pid file does not hold the daemon's pid"
    kill -"$signal" "$DAEMON_PID"
    wait_for_exit 5
    [ "$EXIT_STATUS" -eq 0 ] || fail "exit status $EXIT_STATUS after SIG$signal"
    assert_order "$LOG" "No sleep state chosen" "] Service stopping" "] Closing log file"
    [ "$(tail -n 1 "$LOG" | grep -c '] Closing log file$')" -eq 1 ] || fail "lines after closing"
    [ ! -e "$PIDFILE" ] || fail "pid file left behind after SIG$signal"
done
