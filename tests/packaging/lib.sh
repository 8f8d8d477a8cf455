# Shared set-up of the packaging checks: a scratch directory and the rule
# that a missing tool skips the check, or fails it when CI=true.
set -euo pipefail

T=$(mktemp -d "/tmp/iw-package.XXXXXX")
trap 'rm -rf --one-file-system "$T"' EXIT

fail() {
    echo "FAIL [$(basename "$0" .sh)]: $*" >&2
    exit 1
}

need() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null && continue
        if [ "${CI:-}" = true ]; then
            fail "$tool is missing (required when CI=true)"
        fi
        echo "SKIP: $tool is missing"
        exit 77
    done
}

# The files an installation holds, for a /usr prefix, relative to the root.
installed_files() {
    local unit_dir=${1#/}
    printf '%s\n' \
        etc/idlewarden/config etc/idlewarden/disks etc/idlewarden/interfaces etc/idlewarden/ports \
        etc/logrotate.d/idlewarden \
        "$unit_dir/idlewarden.service" \
        usr/sbin/idlewarden \
        usr/share/doc/idlewarden/changelog.Debian.gz usr/share/doc/idlewarden/copyright \
        usr/share/man/man8/idlewarden.8.gz | sort
}
