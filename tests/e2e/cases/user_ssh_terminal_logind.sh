# USER_SOURCE=logind with USER_IDLE_LIMIT=1 and a real SSH login with a
# terminal, which logind lists as it does on Debian 12: no TTY, no idle hint,
# its Leader sshd's process for the session. The daemon finds the terminal
# that the processes below the leader hold: the login counts while it has had
# input within the minute, stops counting once its last input is older, and
# counts again after one key. When logind cannot be asked, the users in utmp
# are counted instead, with one warning: the login still keeps the machine
# awake.
source "$(dirname "$0")/../lib.sh"

start_sshd
ssh_terminal_session
private_system_bus
put "$T/sessions" "c1|0|root||user||127.0.0.1|no|0|$SSH_LEADER|tty\n"
start_fake_logind sessions
mkdir "$T/status"
config "USER_CHECKING=enabled" "USER_SOURCE=logind" "USER_IDLE_LIMIT=1" "BUSY_CHECK_PERIOD=1" \
    "STATUS_FILE=$T/status/status.json"
start_daemon -F --verbose-log "${FILES[@]}" -i lo
wait_for "] Watching " "$LOG"
wait_for_status '.checks.user.verdict' '"busy"'
wait_for_status '.last_reset.text' '"user logged on (root from 127.0.0.1)"'

age_terminal 2
wait_for_status '.checks.user.verdict' '"idle"'

before=$(stat -c %X "$TERMINAL")
printf x >&5
for ((i = 0; i < 100; i++)); do
    [ "$(stat -c %X "$TERMINAL")" -gt "$before" ] && break
    sleep 0.05
done
[ "$(stat -c %X "$TERMINAL")" -gt "$before" ] || fail "the key did not reach the terminal"
wait_for_status '.checks.user.verdict' '"busy"'
[ "$(count_lines "Cannot ask logind")" -eq 0 ] || fail "asking logind failed"

# logind goes away: utmp still shows the login, whose terminal is in use.
printf x >&5
stop_fake_logind
wait_for "WARNING - Cannot ask logind for sessions: " "$LOG"
# A few rounds more: each counts the login, and the failure is told once.
for ((round = 0; round < 3; round++)); do
    last=$(status_json '.checks.user.last_run')
    for ((i = 0; i < 60; i++)); do
        [ "$(status_json '.checks.user.last_run')" != "$last" ] && break
        sleep 0.05
    done
    [ "$(status_json '.checks.user.verdict')" = '"busy"' ] ||
        fail "with logind gone the login in utmp did not count: $(status_json '.checks.user')"
done
[ "$(status_json '.last_reset.text')" = '"user logged on"' ] || fail "last reset $(status_json '.last_reset.text')"
[ "$(status_json '.checks.user.values.value')" = 1 ] || fail "counted $(status_json '.checks.user.values')"
[ "$(count_lines "Cannot ask logind for sessions")" -eq 1 ] || fail "the failure was not warned about once"
