# The metrics file: replaced atomically (a reader that reads it in a loop
# during a run of sleeps never sees a partial file), mode 0644, and its
# counters match what the log shows. Without the verbose log it is still
# rewritten every 30 seconds, with the resets by important traffic.
source "$(dirname "$0")/../lib.sh"

mkdir "$T/textfile"
prom=$T/textfile/idlewarden.prom

# metric NAME [FILE]: the value of the sample NAME (with its labels).
metric() { awk -v n="$1" '$1 == n { print $2 }' "${2:-$prom}"; }

# A whole file begins with the first family's HELP and ends with the last
# family's sample and a newline.
(
    while :; do
        # A file that is not there yet fails the cat; an empty one is partial.
        if text=$(cat "$prom" 2>/dev/null && printf x); then
            case "$text" in
            "# HELP idlewarden_idle_seconds "*$'\nidlewarden_last_sleep_timestamp_seconds '*$'\nx')
                echo ok >>"$T/reads"
                printf '%s' "${text%x}" | md5sum >>"$T/versions" ;;
            *) printf '%s\n----\n' "$text" >>"$T/partial" ;;
            esac
        fi
    done
) &
reader=$!

fake_wakeup
config "IDLE_TIMEOUT=0" "SLEEP_STATE=mem" "METRICS_FILE=$prom"
before=$(date +%s)
start_daemon -F "${FILES[@]}" -i lo
wait_for "] Returning from sleep (mem)" "$LOG" 30 12
kill -TERM "$DAEMON_PID"
wait_for_exit 5
after=$(date +%s)
kill "$reader"
wait "$reader" 2>/dev/null || true

[ ! -e "$T/partial" ] || fail "a reader saw a partial file: $(head -c 2000 "$T/partial")"
versions=$(sort -u "$T/versions" | wc -l)
[ "$versions" -ge 3 ] || fail "the reader saw only $versions versions in $(wc -l <"$T/reads") reads"
[ "$(stat -c %a "$prom")" = 644 ] || fail "mode $(stat -c %a "$prom")"
[ "$(ls -A "$T/textfile")" = idlewarden.prom ] || fail "left behind: $(ls -A "$T/textfile")"

sleeps=$(count_lines "] Returning from sleep (mem)")
[ "$(metric idlewarden_sleeps_total)" = "$sleeps" ] ||
    fail "sleeps_total $(metric idlewarden_sleeps_total), the log shows $sleeps sleeps"
[ "$(metric 'idlewarden_resets_total{reason="idle_timer_expiration"}')" = "$sleeps" ] ||
    fail "idle_timer_expiration resets $(metric 'idlewarden_resets_total{reason="idle_timer_expiration"}'), $sleeps sleeps"
[ "$(metric 'idlewarden_resets_total{reason="program_start"}')" = 1 ] || fail "program_start resets"
[ "$(metric 'idlewarden_last_reset_reason{reason="idle_timer_expiration"}')" = 1 ] ||
    fail "last reset reason: $(grep last_reset_reason "$prom")"
[ "$(metric idlewarden_sleep_failures_total)" = 0 ] || fail "sleep failures"
# No wake-up source of the fixture tree moved: every wake-up is unknown.
[ "$(metric 'idlewarden_wakeups_total{source="unknown"}')" = "$sleeps" ] ||
    fail "wake-ups: $(grep wakeups_total "$prom"), $sleeps sleeps"
[ "$(metric idlewarden_idle_timeout_seconds)" = 0 ] || fail "idle timeout"
last=$(metric idlewarden_last_sleep_timestamp_seconds)
last=${last%.*}
[ "$last" -ge "$before" ] && [ "$last" -le "$after" ] ||
    fail "last sleep at $last, not between $before and $after"

# Important traffic, without the verbose log: the 30-second rewrite counts
# the resets, and nothing slept. Of three frames sent together the first
# restarts the timer, and one restart at the end of its pause covers the two
# that queued meanwhile.
veth_pair
put "$T/ports" '22\n'
: >"$LOG"
config "METRICS_FILE=$prom"
start_daemon -F "${FILES[@]}" -i iwa
wait_for "] Watching "
wait_for_packet_socket iwa
"$IW_TOOL" inject iwb 777 22 3
for ((i = 0; i < 45 * 20; i++)); do
    [ "$(metric 'idlewarden_resets_total{reason="important_traffic"}')" = 2 ] && break
    sleep 0.05
done
[ "$(metric 'idlewarden_resets_total{reason="important_traffic"}')" = 2 ] ||
    fail "important_traffic resets: $(grep resets_total "$prom")"
[ "$(metric 'idlewarden_last_reset_reason{reason="important_traffic"}')" = 1 ] ||
    fail "last reset reason: $(grep last_reset_reason "$prom")"
[ "$(metric idlewarden_sleeps_total)" = 0 ] || fail "sleeps in the second run"
[ "$(metric idlewarden_idle_timeout_seconds)" = 900 ] || fail "idle timeout"
[ "$(count_lines "] Idle timer ")" -eq 0 ] || fail "a status line without --verbose-log"
