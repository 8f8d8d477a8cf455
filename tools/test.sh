#!/usr/bin/env bash
# Builds idlewarden as CI does (warnings are errors) and again with AddressSanitizer
# and UndefinedBehaviorSanitizer, and runs every unit and end-to-end test and the
# fuzz corpus in both (and in a libFuzzer build when clang is there); then
# installs the package in virtual machines that really suspend and wake.
# Run as root on Debian: installs what the machine lacks, then builds and tests.
set -uo pipefail
cd "$(dirname "$0")/.."

packages=(cmake make g++ libgtest-dev nlohmann-json3-dev iproute2 util-linux valgrind)
# The sleep-inhibitor check (sd-bus, found with pkg-config) and its cases'
# private bus.
packages+=(pkg-config libsystemd-dev dbus-daemon)
# The status file's cases read it with jq.
packages+=(jq)
# The packaging checks: the unit, rotation, the man page and the package.
packages+=(systemd logrotate groff-base mandoc dpkg-dev file lintian)
# The SSH case: the client, and the library Debian's sshd needs (the server
# itself is unpacked below, not installed, so no service starts here).
packages+=(openssh-client libwrap0)
# The virtual-machine test: QEMU, the guest image's builder and its driver.
packages+=(qemu-system-x86 qemu-utils mmdebstrap e2fsprogs python3)
missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
        missing+=("$package")
done
if [ "${#missing[@]}" -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" ||
        { echo "could not install ${missing[*]}" >&2; exit 1; }
fi

# Debian's sshd for the case that holds real SSH sessions, unpacked from its
# package into a cache directory: installing it would start an SSH server on
# this machine.
sshd_root=/var/cache/idlewarden-tests/openssh
if [ ! -x "$sshd_root/usr/sbin/sshd" ]; then
    echo "Unpacking sshd into $sshd_root"
    download=$(mktemp -d)
    chmod 0777 "$download"  # apt's download user writes there
    if (cd "$download" && apt-get download -q openssh-server >/dev/null 2>&1) ||
        (apt-get update -q && cd "$download" && apt-get download -q openssh-server >/dev/null); then
        mkdir -p "$sshd_root" && dpkg-deb -x "$download"/openssh-server_*.deb "$sshd_root"
    fi
    rm -rf "$download"
    [ -x "$sshd_root/usr/sbin/sshd" ] || { echo "could not unpack openssh-server" >&2; exit 1; }
fi
export IW_SSHD="$sshd_root/usr/sbin/sshd"

# The guest image of the virtual-machine test is built (or found in its
# cache) while the builds run: it waits on the mirror, not on the processor.
vm_image_log=$(mktemp /tmp/idlewarden-vm-image.XXXXXX)
tests/vm/image.sh >"$vm_image_log" 2>&1 &
vm_image_pid=$!

cores=$(nproc)
# End-to-end cases spend most of their time waiting for the daemon, so run
# more of them at once than there are cores.
jobs=$((cores > 8 ? cores * 2 : 16))
presets=(ci asan)
# The fuzz targets are also built as libFuzzer binaries when clang with
# libFuzzer is there; their tests then run each corpus once.
if command -v clang++ >/dev/null &&
    echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
    clang++ -x c++ -fsanitize=fuzzer -o /dev/null - 2>/dev/null; then
    presets+=(fuzz)
fi
status=0
for preset in "${presets[@]}"; do
    echo "=== $preset build ==="
    if cmake --preset "$preset" && cmake --build --preset "$preset" -j "$cores"; then
        ctest --preset "$preset" -j "$jobs" || status=1
    else
        status=1
    fi
done
# A short run of the benchmark, so that it cannot rot: it checks that every
# figure is reported, not what the figures are.
echo "=== benchmark, short run ==="
bench/run.sh --short || status=1
# The installed package in guests under QEMU, on a real kernel and systemd:
# every scenario of tests/vm/run.sh, spread over as many guests at once as
# the processors and the memory allow.
echo "=== virtual machine ==="
wait "$vm_image_pid" || { cat "$vm_image_log"; echo "the guest image could not be built (retried below)" >&2; }
rm -f "$vm_image_log"
rm -rf --one-file-system build-ci/vm-test
tests/vm/run.sh --build build-ci --out build-ci/vm-test
vm_status=$?
# 77: QEMU cannot run here, a skip (run.sh fails instead when CI=true).
[ "$vm_status" -eq 0 ] || [ "$vm_status" -eq 77 ] || status=1
if [ "$status" -eq 0 ]; then echo "All tests passed in the builds ${presets[*]}."; else echo "Some tests FAILED." >&2; fi
exit "$status"
