# A `who` that never ends: the user check gives up after 2 s, kills the
# pipeline, warns once until a round succeeds again, and the daemon goes on:
# status lines keep coming, none of the slow rounds counts as a clock gap, a
# login that utmp records still counts while `who` hangs, and SIGTERM sent
# while a hung check runs ends it within a second.
source "$(dirname "$0")/../lib.sh"

hang='#!/bin/sh\necho started >>"%s"\nsleep 3600\n'
warning="] WARNING - The user check did not finish in 2 s"
printf "$hang" "$T/who.runs" >"$T/bin/who"
chmod +x "$T/bin/who"
export PATH="$T/bin:$PATH"
config "USER_CHECKING=enabled" "BUSY_CHECK_PERIOD=1" "STATUS_FILE=$T/status/status.json"
start_daemon -F --verbose-log "${FILES[@]}" -i lo
wait_for "$warning" "$LOG" 10
wait_for started "$T/who.runs" 10 3
[ "$(count_lines "$warning")" -eq 1 ] || fail "the warning was repeated while the check kept hanging"
# Each round's pipeline is killed: no more than the current round's sleep lives.
sleepers=0
for cmdline in "$PROC"/[0-9]*/cmdline; do
    if [ "$(tr '\0' ' ' <"$cmdline" 2>/dev/null)" = "sleep 3600 " ]; then
        sleepers=$((sleepers + 1))
    fi
done
[ "$sleepers" -le 1 ] || fail "$sleepers pipelines of hung rounds are still running"

# One round that succeeds, then hanging again: warned once more.
printf '#!/bin/sh\necho ok >>"%s"\n' "$T/who.runs" >"$T/bin/who.new"
chmod +x "$T/bin/who.new"
mv "$T/bin/who.new" "$T/bin/who"
wait_for ok "$T/who.runs" 10
printf "$hang" "$T/who.runs" >"$T/bin/who.new"
chmod +x "$T/bin/who.new"
mv "$T/bin/who.new" "$T/bin/who"
wait_for "$warning" "$LOG" 10 2

line=$(next_status_line 40)
assert_status_ends "$line" "program start"
[ "$(count_lines "Suspend detected")" -eq 0 ] || fail "a slow round was taken for a clock gap"

# A login in utmp, its process running (this shell): the rounds whose `who`
# hangs count it, and it keeps the timer reset; the status file still tells
# that `who` gave no count.
"$IW_TOOL" utmp-login /var/run/utmp pts/7 alice $$ || fail "cannot write utmp"
wait_for_status '.last_reset.reason' '"user_logged_on"' 10
wait_for_status '.checks.user.values.value' 1 10
[ "$(status_json '.checks.user.error')" = '"no count from who | wc -l"' ] ||
    fail "the user check's error is $(status_json '.checks.user')"
[ "$(count_lines "$warning")" -eq 2 ] || fail "the warning was repeated while utmp was counted"

# SIGTERM while a hung round runs.
runs=$(count_lines started "$T/who.runs")
wait_for started "$T/who.runs" 10 $((runs + 1))
stop_within 1
