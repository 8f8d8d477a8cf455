# The disk's share of time busy is taken over the time that really passed
# between two samples. Here every round is late: a `who` that takes 1.5 s
# makes the rounds of a one-second check period about 2.5 s apart. A disk
# busy half of the time stays below a threshold of 90 %, where dividing by
# the period alone made it 125 %; a disk busy all the time still counts.
source "$(dirname "$0")/../lib.sh"

fake_proc
printf '#!/bin/sh\nsleep 1.5\n' >"$T/bin/who"
chmod +x "$T/bin/who"
export PATH="$T/bin:$PATH"
put "$T/disks" 'sda\n'
# Milliseconds of I/O added every 0.2 s: 100 is half of the time, 400 beyond all of it.
echo 100 >"$T/io_step"
(n=0; while :; do n=$((n + $(cat "$T/io_step"))); put "$T/proc/diskstats" "   8       0 sda 1 0 8 0 1 0 8 0 0 $n $n 0 0 0 0\n"; sleep 0.2; done) &

config "USER_CHECKING=enabled" "DISK_CHECKING=enabled" "BUSY_CHECK_PERIOD=1" "DISK_USAGE_THRESHOLD=90"
start_daemon -F --verbose-log "${FILES[@]}" -i lo
line=$(next_status_line 40)
assert_status_ends "$line" "program start"
case "$line" in *"] Idle timer 0.0 / 15 min"*) fail "the half-busy disk reset the timer: $line" ;; esac
[ "$(count_lines "did not finish")" -eq 0 ] || fail "the user check ran into its time limit"

echo 400 >"$T/io_step"
line=$(next_status_line 40)
assert_status_ends "$line" "disk bandwidth threshold exceeded"
