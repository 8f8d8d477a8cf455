# A real rotation with the shipped logrotate snippet, twice: logrotate -f
# moves the log away while the daemon writes into it, its postrotate sends
# SIGHUP to the pid in the pid file, and the daemon goes on in a new file.
# "Closing log file" ends each old file, "Log file open" starts each new one,
# nothing is written to an old file afterwards and no line is lost.
source "$(dirname "$0")/../lib.sh"
command -v logrotate >/dev/null || e2e_unavailable "logrotate is missing"
snippet=$(cd "$(dirname "$0")/../../.." && pwd)/packaging/idlewarden.logrotate

# With IDLE_TIMEOUT=0 the daemon sleeps on nearly every pass, and each sleep
# logs a pair of lines, so lines keep coming. The default log and pid file
# are the namespace's /var/log and /run, where the snippet looks.
config IDLE_TIMEOUT=0 SLEEP_STATE=freeze
start_daemon -F "${FILES[@]}" -i lo
wait_for "Returning from sleep (freeze)" "$LOG" 20 3

rotate() {
    logrotate -f -s "$T/logrotate.state" "$snippet" >"$T/logrotate.out" 2>&1 ||
        fail "logrotate failed: $(cat "$T/logrotate.out")"
    wait_for "] Log file open" "$LOG" 10
    wait_for "Returning from sleep (freeze)" "$LOG" 20 3
}

rotate
[ -f "$LOG.1" ] || fail "logrotate did not move the log to $LOG.1"
first_old=$(md5sum <"$LOG.1")
rotate
[ -f "$LOG.2.gz" ] && [ -f "$LOG.1" ] || fail "the second rotation did not give $LOG.2.gz and $LOG.1"
zcat "$LOG.2.gz" | md5sum | grep -qF "${first_old%% *}" || fail "the first old log changed after its closing"
second_old=$(md5sum <"$LOG.1")
wait_for "Returning from sleep (freeze)" "$LOG" 20 6

kill -TERM "$DAEMON_PID"
wait_for_exit 10
[ "$EXIT_STATUS" -eq 0 ] || fail "exit status $EXIT_STATUS"
[ "$(md5sum <"$LOG.1")" = "$second_old" ] || fail "the second old log was written to after its closing"
[ ! -e "$PIDFILE" ] || fail "pid file left behind"

zcat "$LOG.2.gz" >"$T/log.a"
cp "$LOG.1" "$T/log.b"
cp "$LOG" "$T/log.c"
for part in a b c; do
    assert_timestamped "$T/log.$part"
done
tail -n 1 "$T/log.a" | grep -q '] Closing log file$' ||
    fail "the first old log does not end with its closing"
tail -n 1 "$T/log.b" | grep -q '] Closing log file$' || fail "the second old log does not end with its closing"
head -n 1 "$T/log.b" | grep -q '] Log file open$' || fail "the second log does not start with its opening"
head -n 1 "$T/log.c" | grep -q '] Log file open$' || fail "the new log does not start with its opening"
tail -n 1 "$T/log.c" | grep -q '] Closing log file$' || fail "the new log does not end with the stop"

# No line lost across the three files: the sleep lines alternate strictly.
cat "$T/log.a" "$T/log.b" "$T/log.c" |
    awk '/\] Timer expired, sleeping \(freeze\)$/ { if (asleep) { print "two sleeps in a row at line " NR; bad = 1 } asleep = 1 }
         /\] Returning from sleep \(freeze\)$/ { if (!asleep) { print "a return without its sleep at line " NR; bad = 1 } asleep = 0; n++ }
         END { if (n < 12) { print "only " n " sleeps"; bad = 1 } exit bad }' >"$T/pairs" ||
    fail "lines lost in the rotation: $(cat "$T/pairs")"

# Run by the service manager, with a pid file of its own (PID_FILE set): the
# snippet reloads through the unit, which knows the daemon whatever the pid
# file is. A stand-in systemctl first on the PATH answers for the unit and
# reloads as the unit's ExecReload does, with SIGHUP to its main process.
put "$T/state" 'freeze mem disk\n'
config SLEEP_STATE=freeze "PID_FILE=$T/elsewhere.pid"
start_daemon -F "${FILES[@]}" -i lo
wait_for "] Watching "
cat >"$T/bin/systemctl" <<STUB
#!/bin/sh
echo "\$*" >>"$T/systemctl.calls"
case "\$*" in
"is-active --quiet idlewarden") exit 0 ;;
"reload idlewarden") kill -HUP "\$(cat "$T/elsewhere.pid")" ;;
*) exit 3 ;;
esac
STUB
chmod +x "$T/bin/systemctl"
PATH="$T/bin:$PATH" logrotate -f -s "$T/logrotate.state" "$snippet" >"$T/logrotate.out" 2>&1 ||
    fail "logrotate through the unit failed: $(cat "$T/logrotate.out")"
wait_for "] Log file open" "$LOG" 10
grep -qxF "reload idlewarden" "$T/systemctl.calls" || fail "the unit was not reloaded: $(cat "$T/systemctl.calls")"
tail -n 1 "$LOG.1" | grep -q '] Closing log file$' || fail "the log rotated through the unit was not closed"

# A configuration with a mistake makes the unit refuse the reload (its check
# fails): the snippet then signals the daemon through the unit all the same,
# and the log is reopened while the settings stay.
cat >"$T/bin/systemctl" <<STUB
#!/bin/sh
echo "\$*" >>"$T/systemctl.calls"
case "\$*" in
"is-active --quiet idlewarden") exit 0 ;;
"reload idlewarden") exit 1 ;;
"kill --kill-whom=main --signal=HUP idlewarden") kill -HUP "\$(cat "$T/elsewhere.pid")" ;;
*) exit 3 ;;
esac
STUB
: >"$T/systemctl.calls"
PATH="$T/bin:$PATH" logrotate -f -s "$T/logrotate.state" "$snippet" >"$T/logrotate.out" 2>&1 ||
    fail "logrotate with a refused reload failed: $(cat "$T/logrotate.out")"
wait_for "] Log file open" "$LOG" 10
grep -qxF "kill --kill-whom=main --signal=HUP idlewarden" "$T/systemctl.calls" ||
    fail "a refused reload left the log unrotated: $(cat "$T/systemctl.calls")"
kill -TERM "$DAEMON_PID"
wait_for_exit 10
[ "$EXIT_STATUS" -eq 0 ] || fail "exit status $EXIT_STATUS after the rotation through the unit"
