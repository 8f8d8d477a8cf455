# With CONNECTION_IDLE_LIMIT set, a real TCP connection on the listed port that
# carries nothing but the kernel's keep-alive probes no longer restarts the
# idle timer: the probes and their answers carry no data. Its data still does.
source "$(dirname "$0")/../lib.sh"

command -v python3 >/dev/null || e2e_unavailable "python3 is missing"
put "$T/ports" '22\n'
mkdir "$T/status"
# An empty hold directory makes a round, and a status file, every second.
config "CONNECTION_IDLE_LIMIT=1" "BUSY_CHECK_PERIOD=1" "STATUS_FILE=$T/status/status.json" \
    "HOLD_DIR=$T/holds"
start_daemon -F "${FILES[@]}" -i lo
wait_for_packet_socket lo

# A listener on 127.0.0.1:22 and a client that probes every second once it has
# been idle for one; a packet socket of its own counts the client's probes.
# SIGUSR1 makes the client send a line.
cat >"$T/keepalive.py" <<'PY'
import os, signal, socket, struct, sys
ready, probes_file = sys.argv[1], sys.argv[2]
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 22))
listener.listen(1)
capture = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))
capture.bind(("lo", 0))
client = socket.socket()
client.setsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE, 1)
client.setsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPIDLE, 1)
client.setsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPINTVL, 1)
client.setsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPCNT, 100)
client.connect(("127.0.0.1", 22))
server, _ = listener.accept()
port = client.getsockname()[1]
signal.signal(signal.SIGUSR1, lambda *_: client.send(b"hello\n"))
with open(ready + ".new", "w") as f:
    f.write("%d\n" % port)
os.rename(ready + ".new", ready)
probes = 0
while True:
    try:
        frame = capture.recv(2048)
    except InterruptedError:
        continue
    if frame[12:14] != b"\x08\x00" or frame[23] != 6:
        continue
    ihl = (frame[14] & 0x0f) * 4
    tcp = frame[14 + ihl:]
    total = struct.unpack("!H", frame[16:18])[0]
    payload = total - ihl - (tcp[12] >> 4) * 4
    src, dst = struct.unpack("!HH", tcp[:4])
    # Loopback shows each frame twice, as sent and as received.
    if src == port and dst == 22 and payload == 0 and tcp[13] == 0x10:
        probes += 1
        with open(probes_file, "w") as f:
            f.write("%d\n" % (probes // 2))
PY
python3 "$T/keepalive.py" "$T/ready" "$T/probes" 2>"$T/keepalive.stderr" &
client=$!
wait_for_file -s "$T/ready" || fail "no TCP connection: $(cat "$T/keepalive.stderr")"
port=$(cat "$T/ready")
# The handshake's SYN and SYN-ACK count.
wait_for_status "(.last_reset.details | .source_port == $port or .port == $port)" true

# The handshake's last ACK and six probes, each answered, come within about
# seven seconds of the handshake; had the probes counted, the timer would be
# less than two seconds idle.
for ((i = 0; i < 300; i++)); do
    [ "$(cat "$T/probes" 2>/dev/null || echo 0)" -ge 7 ] && break
    sleep 0.05
done
[ "$(cat "$T/probes" 2>/dev/null || echo 0)" -ge 7 ] ||
    fail "the client sent no keep-alives: $(cat "$T/probes" 2>/dev/null) $(cat "$T/keepalive.stderr")"
# The file is written every second: wait for one written after the sixth probe.
written=$(status_json '.written')
wait_for_status "(.written > $written)" true
[ "$(status_json '(.idle.seconds >= 4)')" = true ] ||
    fail "keep-alives restarted the idle timer: idle $(status_json '.idle.seconds') s"
[ "$(status_json '.last_reset.reason')" = '"important_traffic"' ] ||
    fail "the last reset is not the handshake: $(status_json '.last_reset')"

# A line of data from the client counts.
kill -USR1 "$client"
wait_for_status "(.last_reset.details.source_port == $port and .idle.seconds < 2)" true 5
kill -0 "$DAEMON_PID" || fail "the daemon ended"
