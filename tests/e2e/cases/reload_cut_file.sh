# A configuration caught empty or half-written (an editor that writes in
# place, a copy under way) is not reloaded: SIGHUP leaves the settings in
# force, the log where it is, and the log says why. Once the file is whole
# again, SIGHUP takes it. So it goes for a ports file cut in a number.
source "$(dirname "$0")/../lib.sh"

put "$T/ports" '22\n'
first_log="$T/first.log"
# A check that runs every second rewrites the status file every second.
config "LOG_FILE=$first_log" "IDLE_TIMEOUT=20" "BUSY_CHECK_PERIOD=1" "CPU_CHECKING=enabled" \
    "SLEEP_STATE=mem" "STATUS_FILE=$T/status/status.json"
start_daemon -F "${FILES[@]}" -i lo
LOG=$first_log
wait_for "] Watching ports 22 on lo;"
wait_for_status '.daemon.settings.idle_timeout_seconds' 1200

# refused TEXT [SETTINGS]: SIGHUP, the refusal TEXT in the log, and a status
# file written after it that still shows the settings in force: the idle
# timeout, the check period and the CPU check, '[1200,1,true]' unless given.
refused() {
    local before
    before=$(count_lines "] ERROR - Configuration not reloaded: $1")
    kill -HUP "$DAEMON_PID"
    wait_for "] ERROR - Configuration not reloaded: $1" "$LOG" 10 $((before + 1))
    local written
    written=$(status_json '.written')
    wait_for_status "(.written > $written)" true
    wait_for_status '[.daemon.settings.idle_timeout_seconds, .daemon.settings.check_period_seconds, .checks.cpu != null]' \
        "${2:-[1200,1,true]}"
}

: >"$T/config"
refused "$T/config is empty"
printf 'LOG_FILE=%s\nIDLE_TIMEOUT=3' "$first_log" >"$T/config"
refused "$T/config ends without a newline (still being written?)"
[ "$(count_lines "] Configuration reloaded")" -eq 0 ] || fail "a cut file was taken"
[ "$(count_lines "] Watching ")" -eq 1 ] || fail "a refused file logged a Watching line"
[ "$(count_lines "] WARNING - ")" -eq 0 ] || fail "a refused file was read"
[ ! -e /var/log/idlewarden.log ] || fail "the log moved to the built-in LOG_FILE"

# The rest of the file arrives: taken.
printf '\nBUSY_CHECK_PERIOD=1\nCPU_CHECKING=enabled\nSLEEP_STATE=mem\nSTATUS_FILE=%s\n' "$T/status/status.json" >>"$T/config"
kill -HUP "$DAEMON_PID"
wait_for "] Configuration reloaded"
wait_for_status '.daemon.settings.idle_timeout_seconds' 180

# A ports file cut after "44" of "445", with a new timeout beside it: neither
# is taken, and the file is not read (no warning about it).
config "LOG_FILE=$first_log" "IDLE_TIMEOUT=2" "BUSY_CHECK_PERIOD=1" "CPU_CHECKING=enabled" \
    "SLEEP_STATE=mem" "STATUS_FILE=$T/status/status.json"
put "$T/ports" '22\n44'
refused "$T/ports ends without a newline (still being written?)" '[180,1,true]'
[ "$(count_lines "] Watching ")" -eq 2 ] || fail "a cut ports file logged a Watching line"
[ "$(count_lines "] WARNING - ")" -eq 0 ] || fail "a cut ports file was read"
put "$T/ports" '22\n445\n'
kill -HUP "$DAEMON_PID"
wait_for "] Watching ports 22 445 on lo;"
wait_for_status '.daemon.settings.idle_timeout_seconds' 120
kill -TERM "$DAEMON_PID"
wait_for_exit
[ "$EXIT_STATUS" -eq 0 ] || fail "exit status $EXIT_STATUS"
