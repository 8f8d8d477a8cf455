# An interface name the kernel does not know is refused and reported, and the
# socket stays unbound, so it receives from every interface.
source "$(dirname "$0")/../lib.sh"

expect_every_interface -i nosuchif0
grep -qx "LinuxRawSocket::setInputInterface: No such device" "$T/stderr" ||
    fail "the unknown name was not reported"
