# Checks that are not enabled change nothing, however busy their sources are.
source "$(dirname "$0")/../lib.sh"

fake_proc
busy_cpu
busy_disk
busy_net
busy_user
config "CPU_CHECKING=Enabled" "DISK_CHECKING=disabled" "NET_CHECKING=" "BUSY_CHECK_PERIOD=1"
start_daemon -F --verbose-log "${FILES[@]}" -i lo
line=$(next_status_line 40)
assert_status_ends "$line" "program start"
