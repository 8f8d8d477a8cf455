# --status and --hold read the configuration on disk only to find the
# daemon's files: a mistake in it is --check-config's business and stays out
# of their output, unless they cannot go on, when it may be the reason.
# --status says when a file on disk is newer than the settings the running
# daemon read, until a reload takes it.
source "$(dirname "$0")/../lib.sh"

mkdir -m 0755 "$T/hold"
put "$T/ports" '22\n'
config "HOLD_DIR=$T/hold" "IDLE_TIMOUT=30" "SLEEP_STATE=mem"
typo="idlewarden: WARNING - $T/config:2: unknown key 'IDLE_TIMOUT'"

# A hold taken: the command's output alone.
"$IDLEWARDEN" "${FILES[@]}" --hold backup -- echo done >"$T/hold.out" 2>"$T/hold.err" ||
    fail "the hold failed: $(cat "$T/hold.err")"
[ "$(cat "$T/hold.out")" = done ] && [ ! -s "$T/hold.err" ] ||
    fail "the hold said: $(cat "$T/hold.out") / $(cat "$T/hold.err")"
# A hold that cannot be taken: the configuration's warnings, then the reason.
config "IDLE_TIMOUT=30" "SLEEP_STATE=mem"
set +e
"$IDLEWARDEN" "${FILES[@]}" --hold backup -- true 2>"$T/hold.err"
set -e
[ "$(cat "$T/hold.err")" = "${typo/:2:/:1:}
idlewarden: ERROR - HOLD_DIR is not set, no hold can be taken" ] || fail "a refused hold said: $(cat "$T/hold.err")"

# No daemon: the warnings may tell why (a PID_FILE the file did not set).
status_command "${FILES[@]}"
[ "$EXIT_STATUS" -eq 3 ] || fail "exit status $EXIT_STATUS with no daemon"
[ "$(cat "$T/status.err")" = "${typo/:2:/:1:}" ] || fail "--status without a daemon said: $(cat "$T/status.err")"

# A check that runs every second rewrites the status file every second.
config "STATUS_FILE=$T/status/status.json" "IDLE_TIMOUT=30" "SLEEP_STATE=mem" \
    "CPU_CHECKING=enabled" "BUSY_CHECK_PERIOD=1"
start_daemon -F "${FILES[@]}" -i lo
wait_for "] Watching "
wait_for_file -s "$T/status/status.json" || fail "no status file"
status_command "${FILES[@]}"
[ "$EXIT_STATUS" -eq 0 ] || fail "exit status $EXIT_STATUS with the daemon running"
[ ! -s "$T/status.err" ] || fail "--status said the configuration's warnings: $(cat "$T/status.err")"
grep -q 'changed at' "$T/status.out" && fail "files read at the start were called newer: $(cat "$T/status.out")"

# The ports file changes: said, with the reload that applies it.
put "$T/ports" '22\n445\n'
# Its time just after the daemon's read, whatever the grain of file times,
# and still before the reload below reads it.
read_at=$(status_json '.daemon.settings.read_at')
touch -d "@$(awk -v t="$read_at" 'BEGIN { printf "%.6f", t + 0.001 }')" "$T/ports"
status_command "${FILES[@]}"
grep -qxE "$T/ports changed at [0-9:]{8}, after the daemon read its settings at [0-9:]{8}; systemctl reload idlewarden applies it\." "$T/status.out" ||
    fail "a changed ports file was not said: $(cat "$T/status.out")"
[ "$(grep -c 'changed at' "$T/status.out")" -eq 1 ] || fail "more than the ports file was called newer: $(cat "$T/status.out")"

# Taken by a reload: nothing is newer any more (the typo is fixed first, or
# the reload would be refused).
config "STATUS_FILE=$T/status/status.json" "IDLE_TIMEOUT=30" "SLEEP_STATE=mem" \
    "CPU_CHECKING=enabled" "BUSY_CHECK_PERIOD=1"
kill -HUP "$DAEMON_PID"
wait_for "] Configuration reloaded"
wait_for_status '.daemon.settings.idle_timeout_seconds' 1800
status_command "${FILES[@]}"
grep -q 'changed at' "$T/status.out" && fail "a file taken by the reload is still called newer: $(cat "$T/status.out")"
kill -TERM "$DAEMON_PID"
wait_for_exit
[ "$EXIT_STATUS" -eq 0 ] || fail "exit status $EXIT_STATUS"
