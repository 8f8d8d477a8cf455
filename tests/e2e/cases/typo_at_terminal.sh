# A mistyped option is ignored and the daemon starts anyway, as init scripts
# expect; at a terminal its warning says so, and that Ctrl-C stops it, while
# a service manager's log keeps the plain warning. The long options that take
# a value take it after an "=" as well.
source "$(dirname "$0")/../lib.sh"
command -v script >/dev/null || e2e_unavailable "script (util-linux) is missing"

put "$T/ports" '22\n'
config "SLEEP_STATE=mem"
hint="idlewarden: WARNING - Unknown command-line argument '--check-conifg' ignored; the daemon is starting anyway, Ctrl-C stops it"

# At a terminal: script gives the daemon one for standard output and error.
script -qfec "$(printf '%q ' "$IDLEWARDEN" -F --config="$T/config" --ports="$T/ports" -i lo --check-conifg)" \
    "$T/terminal" >/dev/null </dev/null &
wait_for "$hint" "$T/terminal"
wait_for "] Watching ports 22 on lo"
daemon=$(cat "$PIDFILE")
kill -TERM "$daemon"
wait_gone "$daemon"

# Not at a terminal: the warning as it always was.
put "$T/state" 'freeze mem disk\n'
start_daemon -F "${FILES[@]}" -i lo --check-conifg --log="$T/equals.log"
wait_for "] Watching " "$T/equals.log"
[ "$(grep -c . "$T/stderr")" -eq 1 ] &&
    grep -qxF "idlewarden: WARNING - Unknown command-line argument '--check-conifg' ignored" "$T/stderr" ||
    fail "standard error away from a terminal: $(cat "$T/stderr")"
kill -TERM "$DAEMON_PID"
wait_for_exit 5
[ "$EXIT_STATUS" -eq 0 ] || fail "exit status $EXIT_STATUS"
