# The kernel files of the CPU, disk and network checks vanish while the checks
# run, and come back: while they are gone nothing counts as activity (the idle
# timer grows), and once they are back sampling resumes and resets it again.
source "$(dirname "$0")/../lib.sh"

fake_proc
put "$T/disks" 'sda\n'
put "$T/interfaces" 'eth0\n'
start_us=${EPOCHREALTIME/./}
# Keeps all three sources busy: counters that grow with the time since the case
# began, so that they go on growing, not falling, when the writer starts again.
busy_sources() {
    (while :; do
        n=$(((${EPOCHREALTIME/./} - start_us) / 500))
        put "$T/proc/stat" "cpu  $n 0 0 $n 0 0 0 0 0 0\n"
        put "$T/proc/diskstats" "   8       0 sda 1 0 8 0 1 0 8 0 0 $n $n 0 0 0 0\n"
        put "$T/proc/net/dev" "Inter-|   Receive |  Transmit\n face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n  eth0: $((n * 5000)) 10 0 0 0 0 0 0 100 1 0 0 0 0 0 0\n"
        sleep 0.2
    done) &
    WRITER=$!
}
busy_sources
config "CPU_CHECKING=enabled" "DISK_CHECKING=enabled" "NET_CHECKING=enabled" "BUSY_CHECK_PERIOD=1"
start_daemon -F --verbose-log "${FILES[@]}" -i lo
line=$(next_status_line 40)
case "$line" in *"] Idle timer 0.0 / 15 min, last reset for network interface bandwidth threshold exceeded") ;;
*) fail "the busy sources did not keep the timer reset: $line" ;; esac

kill "$WRITER"
wait "$WRITER" || true
rm "$T/proc/stat" "$T/proc/diskstats" "$T/proc/net/dev"
gone=$(now_ms)
line=$(next_status_line 40)
assert_status_ends "$line" "network interface bandwidth threshold exceeded"
idle=$(sed -n 's/.*] Idle timer \([0-9.]*\) \/ 15 min.*/\1/p' <<<"$line")
# Nothing reset the timer since the files went (a check may have come just
# before; the line rounds to 0.1 min, 3 s either way).
awk -v idle="$idle" -v gone_s=$((($(now_ms) - gone) / 1000)) 'BEGIN { exit !(idle * 60 >= gone_s - 5) }' ||
    fail "the idle timer was reset while the files were gone: $line"

busy_sources
line=$(next_status_line 40)
case "$line" in *"] Idle timer 0.0 / 15 min, last reset for network interface bandwidth threshold exceeded") ;;
*) fail "sampling did not resume: $line" ;; esac
stop_within 5
