# An interface name the kernel does not know is reported with the fallback,
# on standard error and in the log before the Watching line, and the socket
# captures on every interface.
source "$(dirname "$0")/../lib.sh"

expect_every_interface -i nosuchif0
text="WARNING - Cannot capture on interface 'nosuchif0': No such device, capturing on all interfaces"
grep -qxF "idlewarden: $text" "$T/stderr" || fail "the unknown name was not reported"
assert_order "$LOG" "No sleep state chosen" "] $text" "] Watching "
grep -F "] Watching " "$LOG" | grep -qF "all interfaces" || fail "the Watching line names the unknown interface"
