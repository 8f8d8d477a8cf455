# When the CPU and the network check both find activity in one cycle, the
# network check runs later and its reason stands.
source "$(dirname "$0")/../lib.sh"

fake_proc
busy_cpu
busy_net
config "CPU_CHECKING=enabled" "NET_CHECKING=enabled" "BUSY_CHECK_PERIOD=1"
start_daemon -F --verbose-log "${FILES[@]}" -i lo
line=$(next_status_line 40)
assert_status_ends "$line" "network interface bandwidth threshold exceeded"
