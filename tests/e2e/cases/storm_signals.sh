# 2000 SIGUSR1, SIGUSR2 and SIGHUP signals in a random mix, while important
# frames arrive, the suspend sequence runs on every pass and the log is moved
# aside now and then as a rotation would: every line of every log file is one
# whole line of the logger, and the daemon goes on and stops cleanly.
source "$(dirname "$0")/../lib.sh"

veth_pair
put "$T/ports" '22\n'
config "IDLE_TIMEOUT=0" "SLEEP_STATE=mem"
start_daemon -F --verbose-log "${FILES[@]}" -i iwa
wait_for_packet_socket iwa
wait_for "] Returning from sleep (mem)"
(while :; do "$IW_TOOL" inject iwb 777 22 5; sleep 0.01; done) &
traffic=$!
signals=(USR1 USR2 HUP)
for ((i = 0; i < 2000; i++)); do
    kill -"${signals[RANDOM % 3]}" "$DAEMON_PID" || fail "the daemon died at signal $i"
    if ((i % 50 == 49)); then
        sleep 0.0$((RANDOM % 10))
    fi
    if ((i % 400 == 399)); then
        mv "$LOG" "$LOG.$i" 2>/dev/null || true
    fi
done
kill "$traffic"
# Closed, then open: the log is in its file again, whatever the storm left.
kill -USR1 "$DAEMON_PID"
kill -USR2 "$DAEMON_PID"
line=$(next_status_line 40)
case "$line" in *" min, last reset for "*) ;; *) fail "no status line after the storm" ;; esac
stop_within 5
assert_whole_lines "$LOG" "$LOG".* "$T/stdout"
[ "$(cat "$LOG" "$LOG".* | count_lines "] Closing log file" -)" -ge 100 ] || fail "the storm closed the log fewer than 100 times"
# A wait cut short by a signal is no error: nothing on standard error but the
# warning about the timeout of 0, at start-up and at each reload that a SIGHUP
# asks for, and the refusal of those reloads, which it makes a mistake.
if grep -vxF -e "idlewarden: WARNING - $T/config:1: IDLE_TIMEOUT=0: the machine sleeps again about a second after every wake-up" \
    -e "idlewarden: ERROR - Configuration not reloaded: 1 problem, see above" "$T/stderr" | grep -q .; then
    fail "the storm wrote to standard error: $(head -n 5 "$T/stderr")"
fi
