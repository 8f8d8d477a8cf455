# The log on a tiny file system that fills up: lines are lost, never glued
# together, the daemon goes on, and logging resumes in the file once space is
# freed.
source "$(dirname "$0")/../lib.sh"

mkdir "$T/small"
mount -t tmpfs -o size=32k idlewarden-full "$T/small"
L=$T/small/idlewarden.log
config "IDLE_TIMEOUT=0" "SLEEP_STATE=mem"
start_daemon -F "${FILES[@]}" -l "$L" -i lo
wait_for "] Returning from sleep (mem)" "$L"
dd if=/dev/zero of="$T/small/filler" bs=1k 2>/dev/null || true
# Rotations write two lines each: enough of them to fill the log's last page
# too, so that writes fail, the last one perhaps halfway through a line.
for ((i = 0; i < 100; i++)); do
    kill -USR1 "$DAEMON_PID"
    kill -USR2 "$DAEMON_PID"
    sleep 0.005
done
wait_for_sleep
size=$(stat -c %s "$L")
wait_for_sleep
wait_for_sleep
[ "$(stat -c %s "$L")" -eq "$size" ] || fail "the log still grows: the file system is not full"
kill -0 "$DAEMON_PID" || fail "the daemon died on the full disk"

rm "$T/small/filler"
opened=$(count_lines "] Log file open" "$L")
returned=$(count_lines "] Returning from sleep (mem)" "$L")
wait_for "] Returning from sleep (mem)" "$L" 5 $((returned + 2))
kill -USR1 "$DAEMON_PID"
kill -USR2 "$DAEMON_PID"
wait_within 1 "] Log file open" "$L" $((opened + 1))
stop_within 5
assert_not_glued "$L"
# From the first line written after the space was freed, every line is whole.
sed -n "$(($(grep -anE "^$LOG_STAMP Returning from sleep" "$L" | awk -F: -v n=$((returned + 1)) 'NR == n { print $1 }'))),\$p" "$L" >"$T/after-full"
assert_whole_lines "$T/after-full"
assert_order "$T/after-full" "] Returning from sleep (mem)" "] Log file open" "] Service stopping" "] Closing log file"
