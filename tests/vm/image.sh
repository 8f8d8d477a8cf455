#!/usr/bin/env bash
# Builds the guest image of the virtual-machine test once and keeps it in the
# cache directory, under a key made of everything that goes into it (this
# script, the files under guest/ and the tool versions), so that another
# clone of the repository, or a later run, finds it there.
# Prints the directory that holds root.qcow2, vmlinuz and initrd.img.
# Usage: image.sh [CACHE_DIR]    (default: /var/cache/idlewarden-vm)
# Needs root, mmdebstrap, mke2fs, qemu-img and the Debian mirror that apt uses.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cache=${1:-/var/cache/idlewarden-vm}

suite=bookworm
packages=(linux-image-amd64 systemd-sysv udev dbus iproute2 procps logrotate kmod)
# The ssh scenario logs in over SSH: a real sshd, whose logins pam_systemd
# registers with logind.
packages+=(openssh-server libpam-systemd)

key=$( {
    cat "$here/image.sh"
    (cd "$here/guest" && find . -type f | LC_ALL=C sort | xargs sha256sum)
    mmdebstrap --version
} | sha256sum | cut -c1-16)
image="$cache/image-$key"
if [ -f "$image/done" ]; then
    touch "$image/done"
    echo "$image"
    exit 0
fi

# The Debian mirror apt uses on this machine: the first source of the suite's
# main component, in the one-line or the deb822 format.
mirror() {
    local file
    for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$file" ] || continue
        awk -v suite="$suite" '$1 == "deb" {
                i = 2; if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
                if ($(i + 1) == suite) for (j = i + 2; j <= NF; j++) if ($j == "main") { print $i; exit }
            }' "$file"
    done
    for file in /etc/apt/sources.list.d/*.sources; do
        [ -f "$file" ] || continue
        awk -v suite="$suite" -v RS= '{
                types = uris = suites = comps = ""
                n = split($0, lines, "\n")
                for (k = 1; k <= n; k++) {
                    line = lines[k]; if (line ~ /^#/) continue
                    field = line; sub(/:.*/, "", field); value = line; sub(/^[^:]*:[ \t]*/, "", value)
                    if (field == "Types") types = " " value " "
                    if (field == "URIs") uris = value
                    if (field == "Suites") suites = " " value " "
                    if (field == "Components") comps = " " value " "
                }
                if (types ~ / deb / && suites ~ (" " suite " ") && comps ~ / main /) { split(uris, u, " "); print u[1]; exit }
            }' "$file"
    done
}
url=$(mirror | head -n1)
[ -n "$url" ] || { echo "image.sh: no Debian $suite mirror in the apt sources" >&2; exit 1; }

mkdir -p "$cache"
exec 9>"$cache/lock"
flock 9
if [ -f "$image/done" ]; then
    echo "$image"
    exit 0
fi
work=$(mktemp -d "$cache/build.XXXXXX")
trap 'rm -rf --one-file-system "$work"' EXIT
echo "Building the guest image $image from $url (about two minutes)" >&2

# A private mount namespace: whatever mmdebstrap mounts in the new root goes
# away with it, even when it fails half-way.
unshare --mount --propagation private \
    mmdebstrap --mode=root --variant=apt --quiet \
    --include="$(IFS=,; echo "${packages[*]}")" \
    --dpkgopt='path-exclude=/usr/share/doc/*' \
    --dpkgopt='path-include=/usr/share/doc/*/copyright' \
    --dpkgopt='path-exclude=/usr/share/man/*' \
    --dpkgopt='path-exclude=/usr/share/info/*' \
    --dpkgopt='path-exclude=/usr/share/locale/*' \
    --dpkgopt='path-exclude=/usr/lib/modules/*/kernel/sound/*' \
    --dpkgopt='path-exclude=/usr/lib/modules/*/kernel/drivers/gpu/*' \
    --dpkgopt='path-exclude=/usr/lib/modules/*/kernel/drivers/media/*' \
    --dpkgopt='path-exclude=/usr/lib/modules/*/kernel/drivers/infiniband/*' \
    --dpkgopt='path-exclude=/usr/lib/modules/*/kernel/drivers/staging/*' \
    --dpkgopt='path-exclude=/usr/lib/modules/*/kernel/drivers/net/wireless/*' \
    --dpkgopt='path-exclude=/usr/lib/modules/*/kernel/drivers/net/ethernet/*' \
    --dpkgopt='path-exclude=/usr/lib/modules/*/kernel/drivers/bluetooth/*' \
    --dpkgopt='path-exclude=/usr/lib/modules/*/kernel/drivers/iio/*' \
    --dpkgopt='path-exclude=/usr/lib/modules/*/kernel/drivers/usb/*' \
    --dpkgopt='path-exclude=/usr/lib/modules/*/kernel/drivers/hid/*' \
    --dpkgopt='path-exclude=/usr/lib/modules/*/kernel/drivers/isdn/*' \
    --dpkgopt='path-exclude=/usr/lib/modules/*/kernel/net/wireless/*' \
    --dpkgopt='path-exclude=/usr/lib/modules/*/kernel/net/mac80211/*' \
    --dpkgopt='path-exclude=/usr/lib/firmware/*' \
    --customize-hook="\"$here/guest/customize.sh\" \"\$1\" \"$here/guest\"" \
    "$suite" "$work/root" "$url" >&2

cp "$work/root/boot/"vmlinuz-* "$work/vmlinuz"
cp "$work/root/boot/"initrd.img-* "$work/initrd.img"
# An ext4 file system made straight from the directory: nothing is mounted.
mke2fs -q -t ext4 -L root -d "$work/root" "$work/root.raw" 2G >&2
qemu-img convert -c -O qcow2 "$work/root.raw" "$work/root.qcow2" >&2
mkdir "$work/image"
mv "$work/root.qcow2" "$work/vmlinuz" "$work/initrd.img" "$work/image/"
touch "$work/image/done"
rm -rf --one-file-system "$image"
mv "$work/image" "$image"
# Images of other keys that no run has used for a week go.
find "$cache" -mindepth 2 -maxdepth 2 -path "$cache/image-*/done" -mtime +7 -printf '%h\0' |
    xargs -0 -r rm -rf --one-file-system
echo "$image"
