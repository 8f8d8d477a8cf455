# Inside a stay-awake window the machine does not sleep, even with an idle
# timeout of 0, and the status line says until when; a window that does not
# hold now keeps nothing awake.
source "$(dirname "$0")/../lib.sh"

# An hour either side of now, local time; the window may run across midnight.
from=$(date -d '-60 min' +%H:%M)
until=$(date -d '+60 min' +%H:%M)
config "STAY_AWAKE=Mon-Sun $from-$until, Xyz 01:00-02:00" "IDLE_TIMEOUT=0" "SLEEP_STATE=mem" \
    "BUSY_CHECK_PERIOD=1"
start_daemon -F --verbose-log "${FILES[@]}" -i lo
wait_for "] Watching " "$LOG"
grep -F "] Watching " "$LOG" | grep -qF "; stay awake $from-$until" ||
    fail "the Watching line does not name the hours"
grep -qF "WARNING - $T/config:1: STAY_AWAKE window 'Xyz 01:00-02:00' is not [DAYS] HH:MM-HH:MM, ignored" "$LOG" ||
    fail "the malformed window was not warned about"
line=$(next_status_line 40)
case "$line" in
*" min, last reset for stay-awake hours until "*"$until") ;;
*) fail "status line '$line' does not give the hours' end $until" ;;
esac
[ "$(cat "$T/state")" != mem ] || fail "the machine slept inside the stay-awake hours"
kill -TERM "$DAEMON_PID"
wait_for_exit

# A window that ended a minute ago holds nothing. (Start-up opened the state
# fixture for writing, which emptied it.)
put "$T/state" 'freeze mem disk\n'
config "STAY_AWAKE=$(date -d '-61 min' +%H:%M)-$(date -d '-1 min' +%H:%M)" "IDLE_TIMEOUT=0" \
    "SLEEP_STATE=mem" "BUSY_CHECK_PERIOD=1"
start_daemon -F "${FILES[@]}" -i lo
wait_for "] Watching " "$LOG" 10 2
wait_for_sleep 10
