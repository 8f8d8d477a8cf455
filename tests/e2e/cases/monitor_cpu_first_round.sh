# The CPU check's first round only takes a sample: a machine that was busy
# since boot (here 90 % of its ticks) but idles now does not restart the
# timer when the daemon starts; the rounds after it measure from the sample.
source "$(dirname "$0")/../lib.sh"
command -v jq >/dev/null || e2e_unavailable "jq is missing"

fake_proc
put "$T/proc/stat" 'cpu  9000 0 0 1000 0 0 0 0 0 0\n'
# From now on idle: only the idle counter grows.
(n=1000; while :; do n=$((n + 50)); put "$T/proc/stat" "cpu  9000 0 0 $n 0 0 0 0 0 0\n"; sleep 0.2; done) &
mkdir "$T/status"
config "CPU_CHECKING=enabled" "BUSY_CHECK_PERIOD=1" "STATUS_FILE=$T/status/status.json"
start_daemon -F "${FILES[@]}" -i lo
wait_for "] Watching "
# A round that measured: the share since the first round's sample.
wait_for_status '.checks.cpu.values.value' '0' 5
[ "$(status_json '.last_reset.reason')" = '"program_start"' ] ||
    fail "the timer was restarted: $(status_json '.last_reset')"
