# The command line wins over the configuration file: -F over DAEMONIZE=yes,
# -l over LOG_FILE; the pid file named in the file is used.
source "$(dirname "$0")/../lib.sh"

config "DAEMONIZE=yes" "LOG_FILE=$T/from-file.log" "PID_FILE=$T/from-file.pid"
start_daemon "${FILES[@]}" -F -l "$T/cli.log"
wait_for "No sleep state chosen" "$T/cli.log"
kill -0 "$DAEMON_PID" || fail "the daemon did not stay in the foreground"
[ "$(cat "$T/from-file.pid")" = "$DAEMON_PID" ] || fail "pid file does not hold the foreground pid"
[ ! -e "$T/from-file.log" ] || fail "the file's LOG_FILE was used"
kill -TERM "$DAEMON_PID"
wait_for_exit 5
[ "$EXIT_STATUS" -eq 0 ] || fail "exit status $EXIT_STATUS"
[ ! -e "$T/from-file.pid" ] || fail "pid file left behind"
