# No `who` on the daemon's search path: the user check warns once, runs no
# pipeline, and counts the logins that utmp records instead, so a login keeps
# the machine awake; the status file tells that `who` was not found.
source "$(dirname "$0")/../lib.sh"

warning="] WARNING - Cannot count users: who not found"
config "USER_CHECKING=enabled" "BUSY_CHECK_PERIOD=1" "STATUS_FILE=$T/status/status.json"
# A login whose process runs (this shell).
"$IW_TOOL" utmp-login /var/run/utmp pts/7 alice $$ || fail "cannot write utmp"
PATH="$T/bin" start_daemon -F --verbose-log "${FILES[@]}" -i lo
wait_for "$warning" "$LOG" 10
wait_for_status '.last_reset.reason' '"user_logged_on"' 10
[ "$(status_json '.checks.user.error')" = '"Cannot count users: who not found"' ] ||
    fail "the user check's error is $(status_json '.checks.user')"
[ "$(status_json '.checks.user.values.value')" = 1 ] || fail "users $(status_json '.checks.user')"
# Rounds go on counting the login; the warning is not repeated.
wait_for_status '.checks.user.last_run > '"$(status_json '.checks.user.last_run')" true 10
[ "$(count_lines "$warning")" -eq 1 ] || fail "the warning was repeated"
