# VERBOSE_LOG=yes in the configuration file turns the status line on, as
# --verbose-log does, without an option on the command line.
source "$(dirname "$0")/../lib.sh"

config "VERBOSE_LOG=yes"
start_daemon -F "${FILES[@]}" -i lo
line=$(next_status_line 40)
assert_status_ends "$line" "program start"
