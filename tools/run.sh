#!/usr/bin/env bash
# Builds idlewarden and runs it in the foreground with verbose logging, with the
# sample files from etc/. Run as root on Debian: installs what the machine lacks.
# WARNING: as root this really puts the machine to sleep once it has been idle
# for the timeout (IDLE_TIMEOUT in etc/config: 30 minutes as shipped). To watch it
# work without that risk, run tools/demo.sh instead.
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
for package in cmake make g++ pkg-config libsystemd-dev nlohmann-json3-dev; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
        missing+=("$package")
done
if [ "${#missing[@]}" -gt 0 ]; then
    apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

cmake --preset default -DIDLEWARDEN_TESTS=OFF >/dev/null
cmake --build --preset default -j "$(nproc)"
exec build/idlewarden -F --verbose-log -l idlewarden.log \
    --config etc/config --ports etc/ports --interfaces etc/interfaces --disks etc/disks "$@"
