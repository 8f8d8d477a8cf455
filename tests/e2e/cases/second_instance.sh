# A second instance on the same pid file stops before it detaches or opens
# the log, with its error on standard error and status 1, in the foreground
# and with -D alike. The first keeps running with its pid file intact, and its
# SIGTERM still removes the file and prints nothing on standard error.
source "$(dirname "$0")/../lib.sh"

start_daemon -F "${FILES[@]}" -i lo
wait_for "] Watching "
first=$DAEMON_PID
[ "$(cat "$PIDFILE")" = "$first" ] || fail "the pid file does not hold the first instance"
stderr_before=$(cat "$T/stderr")

for mode in -F -D; do
    set +e
    "$IDLEWARDEN" "$mode" "${FILES[@]}" -i lo >"$T/stdout2" 2>"$T/stderr2"
    status=$?
    set -e
    [ "$status" -eq 1 ] || fail "the second instance ($mode) ended with $status"
    grep -qxF "idlewarden: ERROR - Another instance is running (pid $first), exiting early" \
        "$T/stderr2" || fail "the second instance ($mode) said: $(cat "$T/stderr2")"
    [ ! -s "$T/stdout2" ] || fail "the second instance ($mode) logged: $(cat "$T/stdout2")"
    [ "$(cat "$PIDFILE")" = "$first" ] || fail "the pid file changed to '$(cat "$PIDFILE")'"
done
[ "$(count_lines "] Service starting")" -eq 1 ] || fail "a second start reached the log"

# A dry run beside the service is told what it needs, and runs with it.
set +e
"$IDLEWARDEN" -F --dry-run "${FILES[@]}" -i lo >"$T/stdout2" 2>"$T/stderr2"
status=$?
set -e
[ "$status" -eq 1 ] || fail "the dry run beside the first ended with $status"
grep -qxF "idlewarden: ERROR - Another instance is running (pid $first), exiting early; a dry run beside the running service needs its own --pidfile (and --log)" \
    "$T/stderr2" || fail "the dry run beside the first said: $(cat "$T/stderr2")"
put "$T/state" 'freeze mem disk\n'  # the first start emptied it
"$IDLEWARDEN" -F --dry-run "${FILES[@]}" -i lo --pidfile "$T/dry.pid" --log "$T/dry.log" \
    >"$T/stdout2" 2>"$T/stderr2" &
dry=$!
wait_for "; dry run" "$T/dry.log"
[ "$(cat "$T/dry.pid")" = "$dry" ] || fail "the dry run's own pid file does not hold its pid"
kill -TERM "$dry"
wait_gone "$dry"
[ "$(cat "$PIDFILE")" = "$first" ] || fail "the dry run changed the service's pid file"
kill -0 "$first" || fail "the first instance is gone"

kill -TERM "$first"
wait_for_exit 5
[ "$EXIT_STATUS" -eq 0 ] || fail "the first instance ended with $EXIT_STATUS"
[ ! -e "$PIDFILE" ] || fail "the first instance left its pid file"
[ "$(cat "$T/stderr")" = "$stderr_before" ] || fail "SIGTERM printed: $(cat "$T/stderr")"
assert_order "$LOG" "] Watching " "] Service stopping" "] Closing log file"
