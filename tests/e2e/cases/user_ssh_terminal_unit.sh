# A user's SSH login as Debian 12 has it, checked by a daemon with no more
# than the systemd unit grants (root with only CAP_NET_RAW, /proc mounted
# with hidepid=invisible as ProtectProc=invisible does): logind lists the
# session without a TTY or an idle hint, its Leader sshd's privileged
# process for the login, two generations above the shell, and utmp records
# the login with that process and the terminal. The terminal's last input
# decides: the login counts, stops counting once idle past
# USER_IDLE_LIMIT=1, and counts again after one key.
source "$(dirname "$0")/../lib.sh"
command -v setpriv >/dev/null || e2e_unavailable "setpriv (util-linux) is missing"

start_sshd
# alice, whom only this case's mount namespace knows; sshd reads her key as
# her.
chmod 0755 "$T"
chmod 0644 "$T/authorized_keys"
cp /etc/passwd "$T/passwd.alice"
echo "alice:x:1000:1000:alice:$T:/bin/sh" >>"$T/passwd.alice"
mount --bind "$T/passwd.alice" /etc/passwd
SSH_USER=alice ssh_terminal_session
# The shell's parent is sshd's process for alice; above it, the privileged
# process that opened the session: logind's Leader.
leader=$(awk '{ sub(/^.*\) /, ""); print $2 }' "/proc/$SSH_LEADER/stat")
[ "$(awk '/^Uid:/ { print $2 }' "/proc/$leader/status")" = 0 ] || fail "process $leader is not sshd's privileged one"

mount -o remount,hidepid=invisible /proc
private_system_bus
put "$T/sessions" "c7|1000|alice||user||127.0.0.1|no|0|$leader|tty\n"
start_fake_logind sessions
mkdir "$T/status"
config "USER_CHECKING=enabled" "USER_SOURCE=logind" "USER_IDLE_LIMIT=1" "BUSY_CHECK_PERIOD=1" \
    "STATUS_FILE=$T/status/status.json"
IN_ROOT=(setpriv --bounding-set -all,+net_raw --inh-caps -all --ambient-caps -all --no-new-privs --)
start_daemon -F --verbose-log "${FILES[@]}" -i lo
wait_for "] Watching " "$LOG"
wait_for_status '.checks.user.verdict' '"busy"'
wait_for_status '.last_reset.text' '"user logged on (alice from 127.0.0.1)"'

age_terminal 2
wait_for_status '.checks.user.verdict' '"idle"'

printf x >&5
wait_for_status '.checks.user.verdict' '"busy"'
[ "$(count_lines "WARNING - Cannot")" -eq 0 ] || fail "a question failed: $(grep -F 'WARNING - Cannot' "$LOG")"
