# With CPU_CHECKING enabled, CPU usage keeps resetting the idle timer.
source "$(dirname "$0")/../lib.sh"

fake_proc
busy_cpu
expect_check_resets CPU_CHECKING "CPU usage threshold exceeded"
