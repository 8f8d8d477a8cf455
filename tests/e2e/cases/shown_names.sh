# Names in another encoding than UTF-8 (a hold made by a tool that writes
# Latin-1) are shown byte by byte as \xNN: in the log, where no raw byte of
# them lands, and in the status file, which parses and keeps the name
# recoverable instead of turning the bytes into U+FFFD.
source "$(dirname "$0")/../lib.sh"
command -v jq >/dev/null || e2e_unavailable "jq is missing"

mkdir -m 0755 "$T/hold" "$T/status"
: >"$T/hold/"$'old\xff\xfe'
touch -d '3 days ago' "$T/hold/"$'old\xff\xfe'
: >"$T/hold/"$'caf\xe9'
config "HOLD_DIR=$T/hold" "IDLE_TIMEOUT=0" "SLEEP_STATE=mem" "BUSY_CHECK_PERIOD=1" \
    "STATUS_FILE=$T/status/status.json"
start_daemon -F --verbose-log "${FILES[@]}" -i lo
wait_for '] WARNING - Hold old\xff\xfe is older than 24 hours and no longer counts'
wait_for_status '.last_reset.details.hold' '"caf\\xe9"'
[ "$(status_json '.last_reset.text')" = '"hold caf\\xe9"' ] || fail "reset text $(status_json '.last_reset.text')"
! LC_ALL=C grep -q $'[\xe9\xfe\xff]' "$LOG" "$T/stderr" || fail "raw bytes in the log: $(LC_ALL=C grep -a $'[\xe9\xfe\xff]' "$LOG" "$T/stderr")"
! grep -q $'\xef\xbf\xbd' "$T/status/status.json" || fail "U+FFFD in the status file"
stop_within 5
