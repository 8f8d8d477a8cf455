# cpack -G DEB builds a package that holds every installed file, marks the
# files under /etc as configuration files, declares its run-time
# dependencies, carries the maintainer scripts, and passes lintian without
# an error.
# Arguments: the build directory, the unit directory.
source "$(dirname "$0")/lib.sh"
build=$1 unit_dir=$2
need cpack dpkg-deb dpkg-shlibdeps lintian

(cd "$build" && cpack -G DEB -B "$T/out") >"$T/cpack.log" 2>&1 || fail "cpack failed: $(cat "$T/cpack.log")"
debs=("$T"/out/idlewarden_*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || fail "no single package in $T/out"
deb=${debs[0]}

# Contents: the installed files and nothing else, owned by root.
dpkg-deb -c "$deb" >"$T/contents"
awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' "$T/contents" | sort >"$T/files"
installed_files "$unit_dir" >"$T/expected"
diff -u "$T/expected" "$T/files" >&2 || fail "package contents differ from the expected list"
! awk '$2 != "root/root"' "$T/contents" | grep -q . || fail "files not owned by root: $(awk '$2 != "root/root"' "$T/contents")"
grep -q '^-rwxr-xr-x .* ./usr/sbin/idlewarden$' "$T/contents" || fail "the daemon is not mode 755"

# Control data.
dpkg-deb -e "$deb" "$T/control"
printf '%s\n' /etc/idlewarden/config /etc/idlewarden/ports /etc/idlewarden/interfaces \
    /etc/idlewarden/disks /etc/logrotate.d/idlewarden | sort >"$T/conffiles.expected"
sort "$T/control/conffiles" | diff -u "$T/conffiles.expected" - >&2 || fail "conffiles differ"
depends=$(dpkg-deb -f "$deb" Depends)
for package in libc6 coreutils procps init-system-helpers; do
    grep -qE "(^|, )$package( |,|$)" <<<"$depends" || fail "Depends lacks $package: $depends"
done
if objdump -p "$build/idlewarden" 2>/dev/null | grep -q 'NEEDED.*libsystemd'; then
    grep -q 'libsystemd0' <<<"$depends" || fail "the daemon links libsystemd but Depends lacks libsystemd0: $depends"
fi
for script in postinst prerm postrm; do
    [ -x "$T/control/$script" ] || fail "no executable $script"
    sh -n "$T/control/$script" || fail "$script is not valid sh"
    # The scripts that maintainer_scripts.sh tests.
    cmp -s "$T/control/$script" "$(dirname "$0")/../../packaging/debian/$script" ||
        fail "the package's $script is not packaging/debian/$script"
done

# The copyright file, in the machine-readable format: every file under the
# Expat (MIT) licence, with the text of the source's LICENSE.
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/idlewarden/copyright >"$T/copyright" ||
    fail "no copyright file in the package"
head -n 1 "$T/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "the copyright file is not in the machine-readable format: $(head -n 1 "$T/copyright")"
awk '/^Files:/ { files = $0 } /^License:/ && files == "Files: *" { print; exit }' "$T/copyright" |
    grep -qx 'License: Expat' || fail "the copyright file does not put Files: * under Expat"
# The licence text: the continuation lines after "License: Expat", with the
# leading blank removed and "." standing for an empty line.
awk '/^License: Expat$/ { text = 1; next } text && /^ / { sub(/^ /, ""); print ($0 == "." ? "" : $0); next }
     text { exit }' "$T/copyright" >"$T/licence"
sed -n '/^Permission/,$p' "$(dirname "$0")/../../LICENSE" | diff -u - "$T/licence" >&2 ||
    fail "the copyright file's licence text is not LICENSE's"

# lintian: no error (warnings and notes are reported, not fatal).
lintian --fail-on error "$deb" >"$T/lintian.log" 2>&1 || fail "lintian: $(cat "$T/lintian.log")"
! grep -q '^E: ' "$T/lintian.log" || fail "lintian: $(grep '^E: ' "$T/lintian.log")"
grep -E '^[WI]: ' "$T/lintian.log" || true
echo "PASS"
