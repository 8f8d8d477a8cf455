# The harness refuses to mount anything unless the case really runs in PID,
# mount and network namespaces of its own: entered directly with the marker
# argument, with handles on namespaces it is still in, or with the variable
# older harnesses trusted. Each attempt runs inside a mount namespace made here,
# so that a harness that failed to refuse could not reach the host's mounts.
set -uo pipefail

if [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null; then
    [ "${CI:-}" = true ] && { echo "FAIL: needs root and namespaces (required when CI=true)" >&2; exit 1; }
    echo "SKIP: needs root and namespaces"
    exit 77
fi
case_script=$(dirname "$0")/cases/start_lines.sh
status=0

# attempt NAME EXPECTED COMMAND...: the attempt ends with status 1 and a
# refusal that says EXPECTED.
attempt() {
    local name=$1 expected=$2 output code
    shift 2
    output=$("$@" 2>&1)
    code=$?
    if [ "$code" -ne 1 ] || ! grep -qF "refusing to run outside private namespaces: $expected" <<<"$output"; then
        echo "FAIL [$name]: status $code, said: $output" >&2
        status=1
    fi
}

handles='exec 7</proc/self/ns/pid 8</proc/self/ns/mnt 9</proc/self/ns/net'
attempt "no handles" "no handle on the starting side's pid namespace" \
    unshare -m --propagation private bash "$case_script" --iw-e2e-inside
attempt "old variable" "no handle on the starting side's pid namespace" \
    unshare -m --propagation private env IW_E2E_INSIDE=1 bash "$case_script" --iw-e2e-inside
attempt "same mount namespace" "the mnt namespace is the starting side's" \
    unshare -m --propagation private bash -c "$handles; exec unshare -p -f -n bash '$case_script' --iw-e2e-inside"
attempt "same network namespace" "the net namespace is the starting side's" \
    unshare -m --propagation private bash -c "$handles; exec unshare -p -f --mount-proc bash '$case_script' --iw-e2e-inside"
attempt "same PID namespace" "the pid namespace is the starting side's" \
    unshare -m --propagation private bash -c "$handles; exec unshare -m -n bash '$case_script' --iw-e2e-inside"
exit "$status"
