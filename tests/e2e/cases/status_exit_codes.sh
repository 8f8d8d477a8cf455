# idlewarden --status exits as service managers expect: 3 while no daemon
# holds the pid file, 4 while one runs but its status cannot be read (none
# configured, a file that is not there, one that is no status file), 0 once
# it can.
source "$(dirname "$0")/../lib.sh"

status_command "${FILES[@]}"
[ "$EXIT_STATUS" -eq 3 ] || fail "exit status $EXIT_STATUS with no daemon"
[ "$(cat "$T/status.out")" = "Not running." ] || fail "said: $(cat "$T/status.out")"

# A pid file left behind by a daemon that is gone is no running daemon.
echo 999999 >"$PIDFILE"
status_command "${FILES[@]}"
[ "$EXIT_STATUS" -eq 3 ] || fail "exit status $EXIT_STATUS with a stale pid file"
rm -f "$PIDFILE"

mkdir "$T/status"
start_daemon -F "${FILES[@]}" -i lo
wait_for "] Watching "
status_command "${FILES[@]}"
[ "$EXIT_STATUS" -eq 4 ] || fail "exit status $EXIT_STATUS without STATUS_FILE"
grep -qxF "Running (pid $DAEMON_PID); status unknown: no status file (STATUS_FILE) is configured." "$T/status.out" ||
    fail "said: $(cat "$T/status.out")"
status_command "${FILES[@]}" --status-file "$T/status/absent.json"
[ "$EXIT_STATUS" -eq 4 ] || fail "exit status $EXIT_STATUS with a status file that is not there"
grep -qF "status unknown: cannot read $T/status/absent.json: No such file or directory" "$T/status.out" ||
    fail "said: $(cat "$T/status.out")"
printf '{"version": 1' >"$T/status/broken.json"
status_command "${FILES[@]}" --status-file "$T/status/broken.json"
[ "$EXIT_STATUS" -eq 4 ] || fail "exit status $EXIT_STATUS with a broken status file"
kill -TERM "$DAEMON_PID"
wait_for_exit 5

put "$T/state" 'freeze mem disk\n'
config "STATUS_FILE=$T/status/status.json"
start_daemon -F "${FILES[@]}" -i lo
wait_for "] Watching "
wait_for_file -s "$T/status/status.json" || fail "no status file"
status_command "${FILES[@]}"
[ "$EXIT_STATUS" -eq 0 ] || fail "exit status $EXIT_STATUS with the daemon running: $(cat "$T/status.out")"
grep -qxE 'Awake: idle [0-9]+ s of 15 min; sleeps at [0-9]{2}:[0-9]{2} unless something happens\.' "$T/status.out" ||
    fail "said: $(cat "$T/status.out")"
grep -qxE 'Last activity [0-9:]{8}: program start\.' "$T/status.out" || fail "said: $(cat "$T/status.out")"
