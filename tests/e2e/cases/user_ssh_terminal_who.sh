# USER_SOURCE=who with USER_IDLE_LIMIT=1 and a real SSH login with a terminal,
# which sshd records in utmp: the login counts while its terminal has had
# input within the minute, stops counting once the terminal's last input is
# older (its device's access time set back, as a minute without keys would
# leave it), and counts again after one key. No `who` runs: utmp is read.
source "$(dirname "$0")/../lib.sh"

start_sshd
ssh_terminal_session
# A `who` that would count somebody whatever utmp holds.
busy_user
mkdir "$T/status"
config "USER_CHECKING=enabled" "USER_SOURCE=who" "USER_IDLE_LIMIT=1" "BUSY_CHECK_PERIOD=1" \
    "STATUS_FILE=$T/status/status.json"
start_daemon -F --verbose-log "${FILES[@]}" -i lo
wait_for "] Watching " "$LOG"
grep -F "] Watching " "$LOG" | grep -qF "; user check (idle limit 1 min);" ||
    fail "the Watching line does not name the limit: $(grep -F '] Watching ' "$LOG")"
wait_for_status '.checks.user.verdict' '"busy"'
[ "$(status_json '.checks.user.values.value')" = 1 ] || fail "counted $(status_json '.checks.user.values')"

age_terminal 2
wait_for_status '.checks.user.verdict' '"idle"'
[ "$(status_json '.checks.user.values.value')" = 0 ] || fail "counted $(status_json '.checks.user.values')"

# One key: the program on the terminal reads it, and the kernel moves the
# device's access time on.
before=$(stat -c %X "$TERMINAL")
printf x >&5
for ((i = 0; i < 100; i++)); do
    [ "$(stat -c %X "$TERMINAL")" -gt "$before" ] && break
    sleep 0.05
done
[ "$(stat -c %X "$TERMINAL")" -gt "$before" ] || fail "the key did not reach the terminal"
wait_for_status '.checks.user.verdict' '"busy"'
wait_for_status '.last_reset.text' '"user logged on"'
[ "$(count_lines "Cannot count users")" -eq 0 ] || fail "utmp was not read"
