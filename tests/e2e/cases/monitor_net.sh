# With NET_CHECKING enabled, throughput on a listed interface keeps resetting the idle timer.
source "$(dirname "$0")/../lib.sh"

fake_proc
busy_net
expect_check_resets NET_CHECKING "network interface bandwidth threshold exceeded"
