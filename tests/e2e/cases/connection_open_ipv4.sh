# A silent TCP client of a listed port over IPv4 keeps the machine awake while
# the connection is open, and no longer once it has closed.
source "$(dirname "$0")/../lib.sh"

expect_open_connection 127.0.0.1
