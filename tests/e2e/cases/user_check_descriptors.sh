# The shell that the user check starts inherits no descriptor of the daemon:
# neither the packet socket nor the log file.
source "$(dirname "$0")/../lib.sh"

printf '#!/bin/bash\nls -l /proc/$$/fd/ >>"%s"\necho user\n' "$T/fds" >"$T/bin/who"
chmod +x "$T/bin/who"
export PATH="$T/bin:$PATH"
config "USER_CHECKING=enabled" "BUSY_CHECK_PERIOD=1"
start_daemon -F "${FILES[@]}" -i lo
wait_for_packet_socket lo
wait_for "total" "$T/fds" 10 2
grep -q 'socket:' "$T/fds" && fail "the user check's shell inherited a socket: $(cat "$T/fds")"
grep -qF "$LOG" "$T/fds" && fail "the user check's shell inherited the log: $(cat "$T/fds")"
grep -q 'pipe:' "$T/fds" || fail "the listing shows no pipe to wc, so it proves nothing: $(cat "$T/fds")"
