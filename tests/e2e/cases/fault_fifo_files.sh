# A FIFO given as the configuration, a list, the pid or the log file never
# blocks start-up: with nobody at the other end, the daemon refuses it with a
# warning that names it, completes start-up within a second and answers.
source "$(dirname "$0")/../lib.sh"

fake_proc
put "$T/proc/net/dev" 'Inter-|   Receive\n face |bytes\n    lo: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n'
put "$T/proc/diskstats" '   8       0 sda 1 0 8 0 1 0 8 0 0 0 0 0 0 0 0\n'
put "$T/interfaces" 'lo\n'
put "$T/disks" 'sda\n'
F=$T/fifo
mkfifo "$F"

# fifo_start WHERE OPTIONS...: starts with the options, the FIFO among them, and
# expects start-up to end within a second, its lines in WHERE.
fifo_start() {
    local where=$1
    shift
    rm -f "$LOG" "$T/stdout"
    put "$T/state" 'freeze mem disk\n'
    start_daemon -F "$@" -i lo
    wait_within 1 "] Watching " "$where"
    grep -F "$F" "$T/stderr" | grep -qF "not a regular file" ||
        fail "no warning naming the FIFO with $*: $(cat "$T/stderr")"
    opened=$(count_lines "] Log file open" "$where")
    kill -USR1 "$DAEMON_PID"
    kill -USR2 "$DAEMON_PID"
    wait_within 1 "] Log file open" "$where" $((opened + 1))
    stop_within 1
}

config "NET_CHECKING=enabled" "DISK_CHECKING=enabled"
fifo_start "$LOG" --config "$F" --ports "$T/ports" --interfaces "$T/interfaces" --disks "$T/disks"
fifo_start "$LOG" --config "$T/config" --ports "$F" --interfaces "$T/interfaces" --disks "$T/disks"
fifo_start "$LOG" --config "$T/config" --ports "$T/ports" --interfaces "$F" --disks "$T/disks"
fifo_start "$LOG" --config "$T/config" --ports "$T/ports" --interfaces "$T/interfaces" --disks "$F"
fifo_start "$LOG" "${FILES[@]}" --pidfile "$F"
fifo_start "$T/stdout" "${FILES[@]}" -l "$F"
