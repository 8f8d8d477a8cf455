# Signal latency: 200 SIGUSR1/SIGUSR2 pairs at random moments, while the busy
# checks run every second and frames arrive. Each "Closing log file" and each
# "Log file open" carries a timestamp no later than 100 ms after its signal was
# sent. The median and the worst are printed.
source "$(dirname "$0")/../lib.sh"

fake_proc
busy_cpu
busy_user
veth_pair
put "$T/ports" '22\n'
config "CPU_CHECKING=enabled" "USER_CHECKING=enabled" "BUSY_CHECK_PERIOD=1"
start_daemon -F --verbose-log "${FILES[@]}" -i iwa
wait_for_packet_socket iwa
wait_for "] Watching "
(while :; do "$IW_TOOL" inject iwb 777 22; sleep 0.0$((RANDOM % 10))$((RANDOM % 10)); done) &

# The time of day, in microseconds, of the last line with TEXT, from its timestamp.
line_time_us() {
    grep -F "$1" "$LOG" | tail -n 1 |
        sed -E 's/^\[... ... .. .... ([0-9]{2}):([0-9]{2}):([0-9]{2}):([0-9]{6}) .*/\1 \2 \3 \4/' |
        { read -r h m s us; echo $(((10#$h * 3600 + 10#$m * 60 + 10#$s) * 1000000 + 10#$us)); }
}

# Sends SIGNAL and waits for the next line with TEXT; appends its latency in
# microseconds to $T/latencies.
measure() {
    local signal=$1 text=$2 want now sent_day sent seen h m s
    want=$(($(count_lines "$text") + 1))
    now=$EPOCHREALTIME
    kill -"$signal" "$DAEMON_PID"
    printf -v sent_day '%(%H %M %S)T' "${now%.*}"
    wait_for "$text" "$LOG" 5 "$want"
    read -r h m s <<<"$sent_day"
    sent=$(((10#$h * 3600 + 10#$m * 60 + 10#$s) * 1000000 + 10#${now#*.}))
    seen=$(line_time_us "$text")
    echo "$(((seen - sent + 86400000000) % 86400000000)) $signal" >>"$T/latencies"
}

for ((i = 0; i < 200; i++)); do
    sleep 0.0$((RANDOM % 10))$((RANDOM % 10))
    measure USR1 "] Closing log file"
    sleep 0.0$((RANDOM % 10))$((RANDOM % 10))
    measure USR2 "] Log file open"
done

for signal in USR1 USR2; do
    awk -v s="$signal" '$2 == s { print $1 }' "$T/latencies" | sort -n |
        awk -v s="SIG$signal" '{ v[NR] = $1 } END {
            printf "%s: %d signals, median %.1f ms, worst %.1f ms\n", s, NR, v[int((NR + 1) / 2)] / 1000, v[NR] / 1000 }'
done
slow=$(awk '$1 > 100000' "$T/latencies" | wc -l)
[ "$slow" -eq 0 ] || fail "$slow of 400 signals were acted on more than 100 ms after they were sent: $(sort -n "$T/latencies" | tail -n 5 | tr '\n' ' ')"
line=$(next_status_line 40)
stop_within 5
