# The package's maintainer scripts, run with recording fakes of
# deb-systemd-helper, deb-systemd-invoke and systemctl on the search path
# (in private mount and network namespaces, with /run a scratch directory):
# a first install enables the service and never starts it, an upgrade
# restarts it only if it runs, removal stops it, a purge forgets it.
# Argument: the directory with postinst, prerm and postrm.
source "$(dirname "$0")/../e2e/lib.sh"
scripts=$1

for tool in deb-systemd-helper deb-systemd-invoke systemctl; do
    printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$T/calls" >"$T/bin/$tool"
    chmod +x "$T/bin/$tool"
done
export PATH="$T/bin:$PATH"
mkdir -p /run/systemd/system

run() {
    : >"$T/calls"
    sh "$scripts/$1" "${@:2}" || fail "$1 $* failed"
}
called() { grep -qxF -- "$1" "$T/calls" || fail "'$1' not called; calls: $(cat "$T/calls")"; }
not_called() { ! grep -qE -- "$1" "$T/calls" || fail "'$1' called; calls: $(cat "$T/calls")"; }

# A first install: enabled, the unit files reloaded, nothing started.
run postinst configure
called "deb-systemd-helper enable idlewarden.service"
called "systemctl --system daemon-reload"
not_called '(start|restart) '

# An upgrade (the old version as second argument): restarted only if running.
run postinst configure 0.1.0-1
called "deb-systemd-invoke try-restart idlewarden.service"
not_called '(^| )(start|restart) '

run prerm remove
called "deb-systemd-invoke stop idlewarden.service"
run prerm upgrade 0.1.0-1
not_called 'stop'

run postrm remove
called "deb-systemd-helper mask idlewarden.service"

touch /var/log/idlewarden.log /var/log/idlewarden.log.1 /var/log/idlewarden.log.2.gz /var/log/other.log
# The metrics and status files where the shipped configuration puts them,
# under a scratch /var/lib that only this case sees.
mount -t tmpfs -o size=64k,mode=0755 idlewarden-varlib /var/lib
for dir in /var/lib/node_exporter/textfile_collector /var/lib/prometheus/node-exporter; do
    mkdir -p "$dir"
    touch "$dir/idlewarden.prom" "$dir/other.prom"
done
mkdir -p /run/idlewarden
touch /run/idlewarden/status.json
run postrm purge
called "deb-systemd-helper purge idlewarden.service"
[ ! -e /var/log/idlewarden.log ] && [ ! -e /var/log/idlewarden.log.1 ] && [ ! -e /var/log/idlewarden.log.2.gz ] ||
    fail "a purge left the logs"
[ -e /var/log/other.log ] || fail "a purge removed another log"
for dir in /var/lib/node_exporter/textfile_collector /var/lib/prometheus/node-exporter; do
    [ ! -e "$dir/idlewarden.prom" ] || fail "a purge left $dir/idlewarden.prom"
    [ -e "$dir/other.prom" ] || fail "a purge removed another exporter's file in $dir"
done
[ ! -e /run/idlewarden ] || fail "a purge left /run/idlewarden"

# Without systemd running nothing is reloaded or started.
rmdir /run/systemd/system
run postinst configure
called "deb-systemd-helper enable idlewarden.service"
not_called 'systemctl|deb-systemd-invoke'
echo "PASS"
