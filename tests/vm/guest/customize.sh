#!/bin/sh
# Turns the freshly installed root ($1) into the test guest, with the files
# of this directory ($2): a root shell on the second serial port for the
# host to drive, a fixed address on the user-mode network, no timers that
# would wake up or load the machine during a check, sshd installed but not
# started, and a small initramfs.
set -eu
root=$1 files=$2

echo idlewarden-vm >"$root/etc/hostname"
printf '127.0.0.1 localhost\n127.0.1.1 idlewarden-vm\n' >"$root/etc/hosts"
printf '/dev/vda / ext4 rw,noatime 0 1\n' >"$root/etc/fstab"

install -m 0755 "$files/control-shell" "$root/usr/local/sbin/control-shell"
install -m 0644 "$files/control-shell.service" "$root/etc/systemd/system/control-shell.service"
ln -sf /etc/systemd/system/control-shell.service "$root/etc/systemd/system/multi-user.target.wants/control-shell.service"
install -m 0644 "$files/10-user-net.network" "$root/etc/systemd/network/10-user-net.network"
ln -sf /lib/systemd/system/systemd-networkd.service "$root/etc/systemd/system/multi-user.target.wants/systemd-networkd.service"

install -m 0644 "$files/modprobe-blacklist.conf" "$root/etc/modprobe.d/vm-test.conf"

# sshd starts only when the ssh scenario starts it: elsewhere nothing listens
# on port 22, whose traffic the traffic scenario sends.
chroot "$root" systemctl disable ssh.service

# Nothing runs on a timer, and nobody gets a login prompt.
for unit in apt-daily.timer apt-daily-upgrade.timer dpkg-db-backup.timer logrotate.timer \
    e2scrub_all.timer fstrim.timer man-db.timer systemd-tmpfiles-clean.timer \
    getty@tty1.service serial-getty@ttyS0.service serial-getty@ttyS1.service; do
    ln -sf /dev/null "$root/etc/systemd/system/$unit"
done

# Only what the guest needs to find its root, the rest comes from the disk.
printf 'MODULES=list\nCOMPRESS=gzip\n' >"$root/etc/initramfs-tools/conf.d/vm.conf"
printf 'virtio_pci\nvirtio_blk\next4\n' >>"$root/etc/initramfs-tools/modules"
for modules in "$root"/usr/lib/modules/*/; do
    chroot "$root" depmod -a "$(basename "$modules")"
done
chroot "$root" update-initramfs -u -k all
rm -rf "$root"/var/cache/apt/* "$root"/var/lib/apt/lists/*
