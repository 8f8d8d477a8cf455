# tools/demo.sh runs to its end: the daemon sees the connection (where it has
# the check) and the datagrams, sleeps into the scratch state file, returns
# and stops with status 0; the host's /sys/power/state and /tmp are as before.
source "$(dirname "$0")/lib.sh"
[ "$(id -u)" -eq 0 ] || { [ "${CI:-}" = true ] && fail "the demo needs root (required when CI=true)"; echo "SKIP: needs root"; exit 77; }
need unshare ip perl

before_state=$(cat /sys/power/state 2>/dev/null || true)
before_tmp=$(ls /tmp | grep -c '^demo$' || true)
bash "$(dirname "$0")/../../tools/demo.sh" >"$T/out" 2>&1 || { cat "$T/out" >&2; fail "the demo failed"; }
for text in "last reset for important network traffic (src ip 127.0.0.1" \
    "Timer expired, sleeping (freeze)" "Returning from sleep (freeze)" \
    "What the daemon wrote into the scratch /sys/power/state: 'freeze'" \
    "Done: the daemon exited with status 0"; do
    grep -qF "$text" "$T/out" || { cat "$T/out" >&2; fail "no '$text' in the demo's output"; }
done
[ "$(cat /sys/power/state 2>/dev/null || true)" = "$before_state" ] || fail "the host's /sys/power/state changed"
[ "$(ls /tmp | grep -c '^demo$' || true)" = "$before_tmp" ] || fail "the demo left /tmp/demo behind"
echo "PASS"
