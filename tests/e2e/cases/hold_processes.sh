# "idlewarden --hold" blocks the stop signals before it makes its file: a
# SIGTERM the moment the file appears ends the command and takes the file with
# it. The file names the wrapper and its command; a wrapper killed with SIGKILL
# leaves it behind, and it keeps the machine awake while the command runs on,
# and no longer once the command has ended too.
source "$(dirname "$0")/../lib.sh"

mkdir -m 0755 "$T/hold"
mkdir "$T/status"
config "HOLD_DIR=$T/hold" "IDLE_TIMEOUT=0" "SLEEP_STATE=mem" "BUSY_CHECK_PERIOD=1" \
    "STATUS_FILE=$T/status/status.json"

"$IW_TOOL" term-on-create "$T/hold" job 200 \
    "$IDLEWARDEN" --config "$T/config" --hold job -- sleep 30 >"$T/race.out" 2>"$T/race.err" ||
    fail "the race could not be run: $(cat "$T/race.err")"
grep -qx "left 0" "$T/race.out" || fail "a SIGTERM as the file was made left it behind: $(cat "$T/race.out")"
grep -qx "exit 143: 200" "$T/race.out" ||
    fail "the SIGTERM did not reach the command every time: $(cat "$T/race.out")"

"$IDLEWARDEN" --config "$T/config" --hold backup -- sleep 300 2>"$T/hold.stderr" &
wrapper=$!
for ((i = 0; i < 200; i++)); do
    [ "$(wc -l <"$T/hold/backup" 2>/dev/null || echo 0)" -eq 2 ] && break
    sleep 0.05
done
[ "$(sed -n 1p "$T/hold/backup")" = "$wrapper" ] || fail "the hold file does not name the wrapper first"
command_pid=$(sed -n 2p "$T/hold/backup")
[ "$(cat "/proc/$command_pid/comm" 2>/dev/null)" = sleep ] ||
    fail "the hold file's second line is not the command: $(cat "$T/hold/backup")"
kill -KILL "$wrapper"
wait "$wrapper" 2>/dev/null || true
[ -f "$T/hold/backup" ] || fail "a wrapper killed with SIGKILL removed its file"

start_daemon -F "${FILES[@]}" -i lo
wait_for_status '.last_reset.reason' '"hold"'
[ ! -s "$T/state" ] || [ "$(cat "$T/state")" != mem ] || fail "the machine slept while the command ran"
: >"$T/state"
kill -TERM "$command_pid"
wait_for "WARNING - Hold backup: its processes are gone, no longer counts" "$LOG"
wait_for_sleep 10
[ "$(cat "$T/state")" = mem ] || fail "no sleep after the command ended"
[ "$(count_lines "its processes are gone")" -eq 1 ] || fail "the gone hold was warned about more than once"
