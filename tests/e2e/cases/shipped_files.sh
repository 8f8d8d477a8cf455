# The configuration and list files that the package installs pass
# --check-config, as the unit's ExecStartPre runs it before every start: a
# fresh installation starts. They watch SSH and file sharing on every
# interface, with the user, CPU, connection and inhibitor checks and the
# IPv6 watch on, and really sleep (no dry run), in suspend to RAM.
source "$(dirname "$0")/../lib.sh"
etc=$(cd "$(dirname "$0")/../../.." && pwd)/etc

set +e
"$IDLEWARDEN" --check-config --config "$etc/config" --ports "$etc/ports" \
    --interfaces "$etc/interfaces" --disks "$etc/disks" >"$T/stdout" 2>"$T/stderr"
status=$?
set -e
[ "$status" -eq 0 ] || fail "--check-config on the shipped files exited with $status: $(cat "$T/stderr")"
[ -s "$T/stderr" ] && fail "warnings on the shipped files: $(cat "$T/stderr")"
for line in ETH_INTERFACE=all IDLE_TIMEOUT=30 SLEEP_STATE=mem USER_CHECKING=enabled CPU_CHECKING=enabled \
    IPV6_TRAFFIC=enabled CONNECTION_CHECKING=enabled INHIBITOR_CHECKING=enabled DRY_RUN=no VERBOSE_LOG=yes; do
    grep -qxF "$line" "$T/stdout" || fail "no $line in: $(cat "$T/stdout")"
done
grep -qE '^PORTS=22( [0-9]+)* 445( |$)' "$T/stdout" || fail "SSH and SMB are not the shipped ports: $(grep '^PORTS=' "$T/stdout")"
[ "$(cat /sys/power/state)" = "freeze mem disk" ] || fail "--check-config changed the state file"
