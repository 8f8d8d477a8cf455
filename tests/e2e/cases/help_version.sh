# --help and --version print and exit 0 before anything else: no pid file, no
# log, the power state file left alone, whatever else the command line holds.
source "$(dirname "$0")/../lib.sh"

before=$(stat -c %y "$T/state")
for args in "--help" "-h" "-D --help" "--check-config -h --version" "--pidfile x --help"; do
    set +e
    # shellcheck disable=SC2086
    "$IDLEWARDEN" $args "${FILES[@]}" >"$T/stdout" 2>"$T/stderr"
    EXIT_STATUS=$?
    set -e
    [ "$EXIT_STATUS" -eq 0 ] || fail "exit status $EXIT_STATUS for $args"
    [ "$(head -n 1 "$T/stdout" | cut -c 1-17)" = "Usage: idlewarden" ] || fail "no usage for $args"
    [ ! -s "$T/stderr" ] || fail "standard error for $args"
done
for option in -D -F --config --ports --interfaces --disks --pidfile -i --log -l --verbose-log \
    --check-config --help --version; do
    [ "$(grep -c -- " $option[ ,]" "$T/stdout")" -eq 1 ] || fail "usage has no line for $option"
done

for args in "--version" "-D --version --help"; do
    set +e
    # shellcheck disable=SC2086
    "$IDLEWARDEN" $args >"$T/stdout" 2>"$T/stderr"
    EXIT_STATUS=$?
    set -e
    [ "$EXIT_STATUS" -eq 0 ] || fail "exit status $EXIT_STATUS for $args"
    grep -qxE 'idlewarden [0-9]+\.[0-9]+\.[0-9]+' "$T/stdout" || fail "version: $(cat "$T/stdout")"
    [ "$(wc -l <"$T/stdout")" -eq 1 ] || fail "more than the version for $args"
done

[ "$(stat -c %y "$T/state")" = "$before" ] || fail "the power state file was written"
[ "$(cat "$T/state")" = "freeze mem disk" ] || fail "the power state file changed"
[ ! -e "$PIDFILE" ] || fail "a pid file was written"
[ ! -e "$LOG" ] || fail "the log was opened"

# The value of an option is no request for help: this is a log file's name.
cd "$T"
config "SLEEP_STATE=mem"
start_daemon -F "${FILES[@]}" -l --help
wait_for "] Watching " "$T/--help"
kill -TERM "$DAEMON_PID"
wait_for_exit
[ "$EXIT_STATUS" -eq 0 ] || fail "exit status $EXIT_STATUS"
