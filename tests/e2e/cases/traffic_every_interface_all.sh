# With "-i all" the daemon captures on every interface.
source "$(dirname "$0")/../lib.sh"

expect_every_interface -i all
