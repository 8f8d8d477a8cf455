#!/usr/bin/env bash
# The virtual-machine test: boots small Debian 12 guests under QEMU, installs
# the idlewarden package in each with apt and checks, on the guests' real
# kernel and systemd, that the daemon under its hardened unit suspends the
# guest to RAM and carries on after the wake-up. Nothing here runs the
# daemon on this machine: it runs only inside the guests.
#
# Usage: tests/vm/run.sh [--guests N] [--out DIR] [--cache DIR] (--deb FILE | --build DIR) [SCENARIO...]
#   --guests N   guests at once (default: one for each processor, as the
#                memory allows, at most 4)
#   --out DIR    where the evidence goes (default: a new /tmp/idlewarden-vm.XXXXXX)
#   --cache DIR  where the guest image is kept (default: /var/cache/idlewarden-vm)
#   --deb FILE   the package to install
#   --build DIR  a configured build directory to make the package from with cpack
#   SCENARIO     unit, wakeup, foreign, traffic, logind, wol, alarm, inhibitor,
#                ssh, timer, keepalive (default: every one)
# Ends with "N passed, N failed" over every guest; exits 1 on any failure, 77
# when the guests cannot be run here (missing tools), which is a failure when
# CI=true.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)

guests=() out="" cache=/var/cache/idlewarden-vm deb="" build="" scenarios=()
while [ $# -gt 0 ]; do
    case $1 in
        # Every scenario runs by default; --full is what it used to ask for.
        --full) ;;
        --guests) guests=(--guests "$2"); shift ;;
        --out) out=$2; shift ;;
        --cache) cache=$2; shift ;;
        --deb) deb=$2; shift ;;
        --build) build=$2; shift ;;
        -h | --help) sed -n '2,/^set /{/^set /d;s/^# \{0,1\}//;p}' "$0"; exit 0 ;;
        -*) echo "run.sh: unknown option $1" >&2; exit 2 ;;
        *) scenarios+=("$1") ;;
    esac
    shift
done

cannot() {
    echo "run.sh: $*" >&2
    if [ "${CI:-}" = true ]; then
        echo "0 passed, 1 failed"
        exit 1
    fi
    echo "SKIP: the virtual-machine test cannot run here"
    exit 77
}
[ "$(id -u)" -eq 0 ] || cannot "needs root (to build the guest image)"
for tool in qemu-system-x86_64 qemu-img mmdebstrap mke2fs python3 tar setpriv ssh ssh-keygen; do
    command -v "$tool" >/dev/null ||
        cannot "$tool is missing (apt-get install qemu-system-x86 qemu-utils mmdebstrap python3 openssh-client)"
done
[ -n "$deb" ] || [ -n "$build" ] || { echo "run.sh: give --deb FILE or --build DIR" >&2; exit 2; }

if [ -z "$out" ]; then
    out=$(mktemp -d /tmp/idlewarden-vm.XXXXXX)
else
    mkdir -p "$out"
fi
out=$(cd "$out" && pwd)
echo "Evidence in $out"
started=$(date +%s)

if [ -n "$build" ]; then
    (cd "$build" && cpack -G DEB -B "$out/package") >"$out/cpack.log" 2>&1 ||
        { cat "$out/cpack.log" >&2; echo "0 passed, 1 failed"; exit 1; }
    debs=("$out"/package/idlewarden_*.deb)
    deb=${debs[0]}
    rm -rf --one-file-system "$out/package/_CPack_Packages"
fi
[ -f "$deb" ] || { echo "run.sh: no package $deb" >&2; echo "0 passed, 1 failed"; exit 1; }
# The guest reads the package from a second disk that holds a plain tar.
tar -cf "$out/package.tar" -C "$(dirname "$deb")" "$(basename "$deb")"

image=$("$here/image.sh" "$cache") || cannot "the guest image could not be built"
echo "--- image: $(($(date +%s) - started)) s ($image)"
echo "image $(($(date +%s) - started))" >"$out/image-time.txt"

python3 "$here/vm.py" --image "$image" --package "$out/package.tar" --out "$out" "${guests[@]}" "${scenarios[@]}"
