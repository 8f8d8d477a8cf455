# SIGHUP closes and reopens the log in one step, for rotation tools: while the
# daemon writes a line pair for every sleep (IDLE_TIMEOUT=0), ten rotations
# lose no line: every old file ends with "Closing log file", every new one
# begins with "Log file open", and the sleep lines, read across the files in
# order, still come in whole pairs.
source "$(dirname "$0")/../lib.sh"

config "IDLE_TIMEOUT=0" "SLEEP_STATE=mem"
start_daemon -F "${FILES[@]}" -i lo
wait_for "] Returning from sleep (mem)"
for i in $(seq 1 10); do
    mv "$LOG" "$LOG.$i"
    kill -HUP "$DAEMON_PID"
    wait_for "] Log file open" "$LOG" 5
    wait_for "] Returning from sleep (mem)" "$LOG" 5
done
kill -TERM "$DAEMON_PID"
wait_for_exit 5
[ "$EXIT_STATUS" -eq 0 ] || fail "exit status $EXIT_STATUS"

files=()
for i in $(seq 1 10); do files+=("$LOG.$i"); done
files+=("$LOG")
for f in "${files[@]}"; do
    assert_timestamped "$f"
    [ "$f" = "$LOG.1" ] || [ "$(head -n 1 "$f" | grep -c '] Log file open$')" -eq 1 ] ||
        fail "$f does not begin with its opening"
    [ "$(tail -n 1 "$f" | grep -c '] Closing log file$')" -eq 1 ] || fail "$f does not end with its closing"
done
# The sleep lines across all files: "Timer expired" and "Returning" by turns.
pairs=$(cat "${files[@]}" | sed -n 's/^\[[^]]*\] //p' |
    grep -E '^(Timer expired, sleeping|Returning from sleep) \(mem\)$' |
    awk 'NR % 2 == 1 && !/^Timer/ { bad = 1 } NR % 2 == 0 && !/^Returning/ { bad = 1 }
         END { if (bad || NR % 2) print "broken"; else print NR / 2 }')
[ "$pairs" != broken ] || fail "a sleep line was lost across the rotations"
[ "$pairs" -ge 11 ] || fail "only $pairs sleeps logged"
[ ! -s "$T/stdout" ] || fail "lines went to standard output: $(head -n 3 "$T/stdout")"
