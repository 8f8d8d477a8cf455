# Under a service manager (NOTIFY_SOCKET and WATCHDOG_USEC set) the daemon
# says READY=1 once it watches, sends keep-alives on its watchdog's
# schedule, the status line's text as its status every 30 seconds without
# the verbose log, and STOPPING=1 when it stops.
source "$(dirname "$0")/../lib.sh"

start_fake_notify
put "$T/ports" '22\n'
NOTIFY_SOCKET=$T/notify.sock WATCHDOG_USEC=2000000 start_daemon -F "${FILES[@]}" -i lo
wait_for "READY=1" "$T/notify"
grep -qF "] Watching " "$LOG" || fail "READY=1 before the Watching line"
wait_for "STATUS=" "$T/notify" 40
grep -qxE 'STATUS=Idle timer 0\.[0-9] / 15 min, last reset for program start' "$T/notify" ||
    fail "status: $(grep STATUS= "$T/notify")"
# 30 seconds with a keep-alive every half second, a quarter of the interval
# (shorter than the loop's shortest wait for a frame).
keep_alives=$(count_lines "WATCHDOG=1" "$T/notify")
[ "$keep_alives" -ge 50 ] && [ "$keep_alives" -le 65 ] || fail "$keep_alives keep-alives in 30 s"
[ "$(count_lines "] Idle timer " "$LOG")" -eq 0 ] || fail "a status line without the verbose log"
kill -TERM "$DAEMON_PID"
wait_for_exit 5
[ "$EXIT_STATUS" -eq 0 ] || fail "exit status $EXIT_STATUS"
[ "$(tail -n 1 "$T/notify")" = "STOPPING=1" ] || fail "the last message: $(tail -n 1 "$T/notify")"
[ "$(head -n 1 "$T/notify")" = "READY=1" ] || fail "the first message: $(head -n 1 "$T/notify")"
[ ! -s "$T/stderr" ] || fail "standard error: $(cat "$T/stderr")"
