# cmake --install into a scratch DESTDIR puts every file where the
# administrator and the system look for it, a second install keeps the
# administrator's edits, and the installed unit and logrotate snippet pass
# systemd-analyze verify and logrotate -d.
# Arguments: the build directory, the source directory, the unit directory.
source "$(dirname "$0")/lib.sh"
build=$1 source_dir=$2 unit_dir=$3
need systemd-analyze logrotate

root=$T/root
DESTDIR=$root cmake --install "$build" >"$T/install.log" || fail "cmake --install failed: $(cat "$T/install.log")"

(cd "$root" && find . -type f -printf '%P\n' | sort) >"$T/files"
installed_files "$unit_dir" >"$T/expected"
diff -u "$T/expected" "$T/files" >&2 || fail "installed files differ from the expected list"

[ "$(stat -c %a "$root/usr/sbin/idlewarden")" = 755 ] || fail "the daemon is not mode 755"
for list in config ports interfaces disks; do
    cmp -s "$source_dir/etc/$list" "$root/etc/idlewarden/$list" || fail "/etc/idlewarden/$list is not etc/$list"
    [ "$(stat -c %a "$root/etc/idlewarden/$list")" = 644 ] || fail "/etc/idlewarden/$list is not mode 644"
done
gzip -t "$root/usr/share/man/man8/idlewarden.8.gz" || fail "the man page is not gzip"
[ "$(head -c 4 "$root/usr/sbin/idlewarden" | od -An -c | tr -d " ")" = "177ELF" ] || fail "the installed daemon is not an ELF program"

# The unit runs the daemon that was installed, in the foreground, after a
# configuration check, and reloads with SIGHUP.
unit=$root/${unit_dir#/}/idlewarden.service
grep -qx 'ExecStartPre=/usr/sbin/idlewarden --check-config --quiet' "$unit" || fail "no --check-config before the start"
grep -qx 'ExecStart=/usr/sbin/idlewarden -F' "$unit" || fail "ExecStart does not run /usr/sbin/idlewarden -F"
grep -qx 'ExecReload=/bin/kill -HUP $MAINPID' "$unit" || fail "ExecReload does not send SIGHUP"
grep -qx 'Type=notify' "$unit" || fail "the unit does not wait for the daemon's READY=1"
grep -qE '^WatchdogSec=[1-9]' "$unit" || fail "the unit sets no watchdog"

# verify needs the commands to exist: the same unit, pointed at the daemon in
# the DESTDIR, with the installed man page for Documentation=.
mkdir "$T/verify"
sed "s|/usr/sbin/idlewarden|$root/usr/sbin/idlewarden|g" "$unit" >"$T/verify/idlewarden.service"
MANPATH=$root/usr/share/man systemd-analyze verify "$T/verify/idlewarden.service" >"$T/verify.log" 2>&1 ||
    fail "systemd-analyze verify failed: $(cat "$T/verify.log")"
[ ! -s "$T/verify.log" ] || fail "systemd-analyze verify complained: $(cat "$T/verify.log")"

# The sandbox stays as tight as it is: a loosened option raises the exposure.
if systemd-analyze security --help 2>&1 | grep -q -- '--offline'; then
    systemd-analyze security --offline=true "$unit" >"$T/security.log" 2>&1 || true
    score=$(sed -n 's/.*Overall exposure level for idlewarden.service: \([0-9.]*\).*/\1/p' "$T/security.log")
    [ -n "$score" ] || fail "no exposure level: $(cat "$T/security.log")"
    awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }' || fail "exposure level $score is above 2.0"
    echo "systemd-analyze security: exposure $score"
fi

# The logrotate snippet is accepted as installed.
logrotate -d -s "$T/logrotate.state" "$root/etc/logrotate.d/idlewarden" >"$T/logrotate.log" 2>&1 ||
    fail "logrotate -d failed: $(cat "$T/logrotate.log")"
! grep -qi 'error' "$T/logrotate.log" || fail "logrotate -d: $(grep -i error "$T/logrotate.log")"
grep -qF 'rotating pattern: /var/log/idlewarden.log' "$T/logrotate.log" || fail "logrotate -d did not see the log"

# A second install keeps what the administrator changed.
printf '2222 my SSH port\n' >"$root/etc/idlewarden/ports"
DESTDIR=$root cmake --install "$build" >"$T/install2.log"
[ "$(cat "$root/etc/idlewarden/ports")" = "2222 my SSH port" ] || fail "a reinstall overwrote an edited ports file"
# Under another prefix the files go there, and the unit names them.
cmake -S "$source_dir" -B "$T/local" -DCMAKE_INSTALL_PREFIX=/usr/local -DIDLEWARDEN_TESTS=OFF >"$T/local.log" 2>&1 ||
    fail "configuring with /usr/local failed: $(cat "$T/local.log")"
files="--config /usr/local/etc/idlewarden/config --ports /usr/local/etc/idlewarden/ports"
files+=" --interfaces /usr/local/etc/idlewarden/interfaces --disks /usr/local/etc/idlewarden/disks"
grep -qxF "ExecStart=/usr/local/sbin/idlewarden -F $files" "$T/local/packaging/idlewarden.service" ||
    fail "the /usr/local unit does not name its files: $(grep ^Exec "$T/local/packaging/idlewarden.service")"
grep -qxF "ExecStartPre=/usr/local/sbin/idlewarden --check-config --quiet $files" "$T/local/packaging/idlewarden.service" ||
    fail "the /usr/local unit does not check its files: $(grep ^Exec "$T/local/packaging/idlewarden.service")"
# grep reads all of it: with -q it could stop at the match, and cmake, still
# writing, would fail the pipeline on the broken pipe.
cmake -L -N "$T/local" 2>/dev/null | grep -x 'IDLEWARDEN_SYSTEMD_UNIT_DIR:STRING=lib/systemd/system' >/dev/null ||
    fail "no unit directory under the prefix"
echo "PASS"
