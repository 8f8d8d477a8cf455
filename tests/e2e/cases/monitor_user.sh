# With USER_CHECKING enabled and a one-second check period, activity keeps resetting
# the idle timer and the status line names it.
source "$(dirname "$0")/../lib.sh"

fake_proc
busy_user
config "USER_CHECKING=enabled" "BUSY_CHECK_PERIOD=1"
start_daemon -F --verbose-log "${FILES[@]}" -i lo
line=$(next_status_line 40)
assert_status_ends "$line" "user logged on"
case "$line" in *"] Idle timer 0.0 / 15 min"*) ;; *) fail "the timer was not kept reset: $line" ;; esac
