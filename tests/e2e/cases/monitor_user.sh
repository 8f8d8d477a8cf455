# With USER_CHECKING enabled, a logged-on user keeps resetting the idle timer.
source "$(dirname "$0")/../lib.sh"

fake_proc
busy_user
expect_check_resets USER_CHECKING "user logged on"
