# A logind inhibitor in block mode for sleep keeps the machine awake, and the
# status line names the first such lock; delay locks before it do not count.
source "$(dirname "$0")/../lib.sh"

private_system_bus
put "$T/inhibitors" 'sleep|NetworkManager|wait for the network|delay\nshutdown:sleep|backup-tool|nightly backup|block\nidle|vlc|playing|block\n'
start_fake_logind
config "INHIBITOR_CHECKING=enabled" "BUSY_CHECK_PERIOD=1"
start_daemon -F --verbose-log "${FILES[@]}" -i lo
wait_for "] Watching " "$LOG"
grep -F "] Watching " "$LOG" | grep -qF "; sleep-inhibitor check;" ||
    fail "the Watching line does not name the check"
line=$(next_status_line 40)
assert_status_ends "$line" "sleep inhibited by backup-tool (nightly backup)"
case "$line" in *"] Idle timer 0.0 / 15 min"*) ;; *) fail "the timer was not kept reset: $line" ;; esac
[ "$(count_lines "Cannot ask logind")" -eq 0 ] || fail "asking logind failed"
