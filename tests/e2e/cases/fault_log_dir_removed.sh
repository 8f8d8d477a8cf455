# The log's directory removed, then a rotation: the daemon goes on, on standard
# output, and logs into the file again once the directory is back and the log
# is reopened.
source "$(dirname "$0")/../lib.sh"

mkdir "$T/logs"
L=$T/logs/idlewarden.log
start_daemon -F --verbose-log "${FILES[@]}" -l "$L" -i lo
wait_for "] Watching " "$L"
rm -r "$T/logs"
kill -USR1 "$DAEMON_PID"
kill -USR2 "$DAEMON_PID"
wait_within 1 "] Log file open" "$T/stdout"
mkdir "$T/logs"
kill -USR1 "$DAEMON_PID"
kill -USR2 "$DAEMON_PID"
wait_within 1 "] Log file open" "$L"
next_status_line 40 "$L" >/dev/null
stop_within 5
assert_whole_lines "$L" "$T/stdout"
