# Configuring without libsystemd stops and names the package to install,
# unless the build without the inhibitor check is asked for by name.
# Argument: the source tree.
source "$(dirname "$0")/lib.sh"
source_dir=$1
need cmake pkg-config

# A pkg-config search path that holds nothing: libsystemd is not found.
mkdir "$T/no-pc"
if PKG_CONFIG_LIBDIR="$T/no-pc" PKG_CONFIG_PATH= cmake -S "$source_dir" -B "$T/required" \
    -DIDLEWARDEN_TESTS=OFF -DIDLEWARDEN_BENCH=OFF >"$T/required.log" 2>&1; then
    fail "configuring without libsystemd succeeded: $(cat "$T/required.log")"
fi
grep -q 'libsystemd-dev' "$T/required.log" || fail "the stop does not name libsystemd-dev: $(cat "$T/required.log")"
grep -q -- '-DIDLEWARDEN_DBUS=OFF' "$T/required.log" ||
    fail "the stop does not name -DIDLEWARDEN_DBUS=OFF: $(cat "$T/required.log")"
PKG_CONFIG_LIBDIR="$T/no-pc" PKG_CONFIG_PATH= cmake -S "$source_dir" -B "$T/without" \
    -DIDLEWARDEN_TESTS=OFF -DIDLEWARDEN_BENCH=OFF -DIDLEWARDEN_DBUS=OFF >"$T/without.log" 2>&1 ||
    fail "configuring with -DIDLEWARDEN_DBUS=OFF failed: $(cat "$T/without.log")"
grep -q 'Building without D-Bus support' "$T/without.log" || fail "no note of the build without D-Bus: $(cat "$T/without.log")"
echo "PASS"
