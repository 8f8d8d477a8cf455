# With DISK_CHECKING enabled, a busy listed disk keeps resetting the idle timer.
source "$(dirname "$0")/../lib.sh"

fake_proc
busy_disk
expect_check_resets DISK_CHECKING "disk bandwidth threshold exceeded"
