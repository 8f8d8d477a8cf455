# Real SSH sessions over loopback under CONNECTION_IDLE_LIMIT=1: a session that
# sends nothing stops counting after the minute and is logged once; one that
# transfers keeps counting, and so does a silent one whose client sends
# keep-alives (ServerAliveInterval), since those are data on the connection.
source "$(dirname "$0")/../lib.sh"

command -v ss >/dev/null || e2e_unavailable "ss (iproute2) is missing"
start_sshd

# ssh_session NAME [OPTION...] -- COMMAND: a session in the background; its
# client port lands in the variable NAME once the connection is up.
ssh_session() {
    local name=$1 before port i
    shift
    before=$(ss -Htn state established '( dport = :22 )' | awk '{ print $3 }' | sort)
    ssh -n -i "$T/client_key" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
        -o BatchMode=yes "$@" >/dev/null 2>>"$T/ssh.stderr" &
    for ((i = 0; i < 200; i++)); do
        port=$(ss -Htn state established '( dport = :22 )' | awk '{ print $3 }' | sort |
            comm -13 <(printf '%s\n' "$before") - | head -n 1)
        if [ -n "$port" ]; then
            printf -v "$name" '%s' "${port##*:}"
            return 0
        fi
        sleep 0.05
    done
    fail "no SSH session for $name: $(cat "$T/ssh.stderr" "$T/sshd.log")"
}
ssh_session silent root@127.0.0.1 'sleep 300'
ssh_session busy root@127.0.0.1 'while :; do echo data; sleep 5; done'
ssh_session alive -o ServerAliveInterval=10 root@127.0.0.1 'sleep 300'

veth_pair
put "$T/ports" '22\n'
config "CONNECTION_CHECKING=enabled" "CONNECTION_IDLE_LIMIT=1" "BUSY_CHECK_PERIOD=1"
# Frames are captured on the veth only: only the connection check sees the
# sessions.
start_daemon -F --verbose-log "${FILES[@]}" -i iwa
wait_for "] Watching " "$LOG"
wait_for "] Open connection (src ip 127.0.0.1, src port $silent, dst port 22) silent for 1 min, not counted" \
    "$LOG" 90
# The keep-alives come every 10 s: a few rounds more show they keep counting.
sleep 5
for port in "$busy" "$alive"; do
    [ "$(count_lines "src port $port, dst port 22) silent for")" -eq 0 ] ||
        fail "the session on port $port was taken for silent"
done
line=$(next_status_line 40)
case "$line" in
*"] Idle timer 0.0 / 15 min, last reset for open connection (src ip 127.0.0.1, src port "*", dst port 22, silent "*" s)") ;;
*) fail "the sessions that carry data do not keep the timer reset: $line" ;;
esac
