#!/usr/bin/env python3
"""Boots the guest image under QEMU, installs the package in it and runs the
scenarios: the installed daemon, under its systemd unit, really suspends the
guest's kernel and wakes up. The host drives the guest through a shell on
its second serial port and watches QEMU through QMP; it never runs the
daemon itself. Every check's evidence goes into the output directory.
"""

import argparse
import base64
import ctypes
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

# The traffic scenario ends with a sleep woken by system_wakeup, with every
# check of the wakeup scenario: the short set needs only one sleep.
SHORT = ["unit", "foreign", "traffic"]
FULL = ["unit", "wakeup", "foreign", "traffic", "logind", "wol", "alarm", "inhibitor"]

LOG = "/var/log/idlewarden.log"
METRICS = "/var/lib/node_exporter/textfile_collector/idlewarden.prom"
# The daemon's loop sees a clock gap longer than five seconds as a sleep:
# every suspend here lasts longer than that, so a wrong "Suspend detected"
# would show.
ASLEEP = 8.0
TIMEOUT_MINUTES = 1


class Failure(Exception):
    pass


def hardware_kvm():
    if not os.access("/dev/kvm", os.R_OK | os.W_OK):
        return False
    with open("/proc/cpuinfo") as cpuinfo:
        return re.search(r"^flags\s*:.*\b(vmx|svm)\b", cpuinfo.read(), re.M) is not None


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Qmp:
    """QMP client: answers come back in order; events are kept, with QEMU's
    own time stamps, and logged to a file as they come."""

    def __init__(self, path, event_log):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.file = self.sock.makefile("rwb", buffering=0)
        self.events = []
        self.answers = []
        self.cond = threading.Condition()
        self.event_log = open(event_log, "a")
        json.loads(self.file.readline())  # greeting
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.command("qmp_capabilities")

    def _read(self):
        try:
            for line in self.file:
                self._take(json.loads(line))
        except (OSError, ValueError):
            pass
        with self.cond:
            self.answers.append(None)
            self.cond.notify_all()

    def _take(self, message):
        with self.cond:
            if "event" in message:
                stamp = message["timestamp"]
                message["time"] = stamp["seconds"] + stamp["microseconds"] / 1e6
                self.events.append(message)
                self.event_log.write(json.dumps(message) + "\n")
                self.event_log.flush()
            else:
                self.answers.append(message)
            self.cond.notify_all()

    def command(self, name, **arguments):
        request = {"execute": name}
        if arguments:
            request["arguments"] = arguments
        with self.cond:
            self.file.write((json.dumps(request) + "\n").encode())
            if not self.cond.wait_for(lambda: self.answers, timeout=30):
                raise Failure(f"QMP {name}: no answer")
            answer = self.answers.pop(0)
        if answer is None or "error" in answer:
            raise Failure(f"QMP {name}: {answer}")
        return answer["return"]

    def wait_event(self, name, after, timeout):
        """The first event NAME at or after index AFTER, or None."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for event in self.events[after:]:
                    if event["event"] == name:
                        return event
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def mark(self):
        with self.cond:
            return len(self.events)

    def since(self, index, names=None):
        with self.cond:
            return [e for e in self.events[index:] if names is None or e["event"] in names]

    def status(self):
        return self.command("query-status")["status"]


class Guest:
    """The guest's control shell on its second serial port."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.buffer = b""
        self.next_id = 0

    def _read_until(self, pattern, timeout):
        deadline = time.monotonic() + timeout
        while True:
            match = pattern.search(self.buffer)
            if match:
                self.buffer = self.buffer[match.end():]
                return match
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                return None
            if not data:
                raise Failure("the guest's control channel closed")
            self.buffer += data

    def wait_ready(self, timeout):
        return self._read_until(re.compile(rb"@@ready\n"), timeout) is not None

    def run(self, script, timeout=60, check=True):
        """Runs SCRIPT with bash in the guest; returns (status, output)."""
        self.next_id += 1
        encoded = base64.b64encode(script.encode()).decode()
        # The newline in front ends whatever part of a line the port kept.
        self.sock.sendall(f"\n{self.next_id} {len(encoded)} {encoded}\n".encode())
        match = self._read_until(re.compile(rb"@@%d (\d+) ([A-Za-z0-9+/=]*)\n" % self.next_id), timeout)
        if match is None:
            raise Failure(f"no answer from the guest within {timeout} s to: {script}")
        status = int(match.group(1))
        output = base64.b64decode(match.group(2)).decode(errors="replace")
        if check and status != 0:
            raise Failure(f"guest command failed ({status}): {script}\n{output}")
        return status, output

    def sync(self, timeout=60):
        """Waits until the control shell answers again: what reaches the
        serial port while the guest resumes may be lost."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                if self.run("true", timeout=3)[0] == 0:
                    return
            except Failure:
                pass
        raise Failure(f"the guest's control shell did not answer within {timeout} s of the wake-up")


class Machine:
    def __init__(self, image, package_tar, out):
        self.out = out
        self.pidfile = os.path.join(out, "qemu.pid")
        self.qmp = None
        self.guest = None
        self.process = None
        self.tcp_port = free_port(socket.SOCK_STREAM)
        self.udp_port = free_port(socket.SOCK_DGRAM)
        accel = ["-accel", "kvm", "-cpu", "host"] if hardware_kvm() else ["-accel", "tcg", "-cpu", "max"]
        self.accel = accel[1]
        forward = (f"hostfwd=tcp:127.0.0.1:{self.tcp_port}-:22,"
                   f"hostfwd=udp:127.0.0.1:{self.udp_port}-:22")
        self.command = [
            "qemu-system-x86_64", *accel,
            # On pc (not q35) suspend to RAM works again and again in one boot.
            "-machine", "pc", "-global", "PIIX4_PM.disable_s3=0",
            "-smp", "2", "-m", "1024",
            "-nodefaults", "-display", "none", "-no-reboot",
            "-kernel", os.path.join(image, "vmlinuz"),
            "-initrd", os.path.join(image, "initrd.img"),
            "-append", "root=/dev/vda rw console=ttyS0 panic=-1 systemd.show_status=false",
            "-drive", f"file={os.path.join(image, 'root.qcow2')},format=qcow2,if=virtio,snapshot=on",
            "-drive", f"file={package_tar},format=raw,if=virtio,readonly=on",
            "-nic", f"user,model=virtio-net-pci,restrict=on,{forward}",
            "-serial", f"file:{os.path.join(out, 'console.log')}",
            "-chardev", f"socket,id=control,path={os.path.join(out, 'control.sock')},server=on,wait=off",
            "-serial", "chardev:control",
            "-qmp", f"unix:{os.path.join(out, 'qmp.sock')},server=on,wait=off",
            "-pidfile", self.pidfile,
        ]

    def start(self):
        libc = ctypes.CDLL(None, use_errno=True)

        def die_with_parent():
            # PR_SET_PDEATHSIG: QEMU goes when this driver goes, however it ends.
            libc.prctl(1, signal.SIGKILL, 0, 0, 0)
        with open(os.path.join(self.out, "qemu.log"), "w") as log:
            log.write(" ".join(self.command) + "\n")
            log.flush()
            # The snapshot's scratch file goes into the output directory.
            env = dict(os.environ, TMPDIR=self.out)
            self.process = subprocess.Popen(self.command, stdin=subprocess.DEVNULL, stdout=log,
                                            stderr=log, env=env, preexec_fn=die_with_parent)
        qmp_path = os.path.join(self.out, "qmp.sock")
        deadline = time.monotonic() + 30
        while not (os.path.exists(qmp_path) and self.pid()):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise Failure("QEMU did not start; see qemu.log")
            time.sleep(0.1)
        self.qmp = Qmp(qmp_path, os.path.join(self.out, "qmp-events.jsonl"))
        self.guest = Guest(os.path.join(self.out, "control.sock"))

    def pid(self):
        try:
            with open(self.pidfile) as f:
                return int(f.read().strip())
        except (OSError, ValueError):
            return None

    def stop(self):
        if self.process is None:
            return
        if self.qmp is not None:
            try:
                self.qmp.command("quit")
            except (Failure, OSError):
                pass
        try:
            self.process.wait(15)
        except subprocess.TimeoutExpired:
            # The QEMU that the pid file names, never one found by name.
            os.kill(self.pid() or self.process.pid, signal.SIGKILL)
            self.process.wait()
        for name in ("qmp.sock", "control.sock"):
            try:
                os.unlink(os.path.join(self.out, name))
            except OSError:
                pass


class Run:
    def __init__(self, machine, out):
        self.m = machine
        self.out = out
        self.passed = 0
        self.failed = 0
        self.timings = []

    # ---- checks ----
    def check(self, scenario, name, ok, evidence=""):
        line = f"{'PASS' if ok else 'FAIL'} {scenario}: {name}"
        print(line, flush=True)
        with open(os.path.join(self.out, scenario, "checks.txt"), "a") as f:
            f.write(line + "\n")
            if evidence:
                f.write("    " + evidence.strip().replace("\n", "\n    ") + "\n")
        if ok:
            self.passed += 1
        else:
            self.failed += 1
        return ok

    def save(self, scenario, name, text):
        with open(os.path.join(self.out, scenario, name), "w") as f:
            f.write(text)

    # ---- the guest ----
    def sh(self, script, **kw):
        return self.m.guest.run(script, **kw)[1]

    def log_since(self, offset):
        return self.sh(f"tail -c +{offset + 1} {LOG} 2>/dev/null || true")

    def log_size(self):
        return int(self.sh(f"stat -c %s {LOG} 2>/dev/null || echo 0").strip())

    def wait_log(self, offset, text, timeout, every=1):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.log_since(offset):
                return True
            time.sleep(every)
        return False

    def clock_offset(self):
        """The guest's wall clock minus this machine's, from the quickest of
        a few round trips through the control shell (taken as symmetric);
        returns (offset, round trip) in seconds."""
        best = None
        for _ in range(5):
            sent = time.time()
            guest = float(self.sh("date +%s.%N"))
            back = time.time()
            if best is None or back - sent < best[1]:
                best = (guest - (sent + back) / 2, back - sent)
        return best

    def metrics(self):
        values = {}
        for line in self.sh(f"cat {METRICS} 2>/dev/null || true").splitlines():
            if line and not line.startswith("#"):
                key, _, value = line.rpartition(" ")
                values[key] = float(value)
        return values

    def start_daemon(self, scenario, extra):
        """Starts the installed unit with the shipped configuration followed
        by EXTRA (a later line wins); returns the log offset of this start."""
        os.makedirs(os.path.join(self.out, scenario), exist_ok=True)
        # QEMU's virtio NIC cannot wake the guest by a magic packet: the
        # scenarios wake it through the monitor, which stands in for one.
        config = "\n".join([f"IDLE_TIMEOUT={TIMEOUT_MINUTES}", "SLEEP_STATE=mem",
                            f"METRICS_FILE={METRICS}", "WAKE_ON_LAN=off", *extra])
        offset = self.log_size()
        self.sh(f"""set -e
systemctl stop idlewarden
rm -f {METRICS}
cp /etc/idlewarden/config.shipped /etc/idlewarden/config
cat >>/etc/idlewarden/config <<'EOF'
# The virtual-machine test:
{config}
EOF
systemctl reset-failed idlewarden 2>/dev/null || true
systemctl start idlewarden""")
        self.settings = self.sh("idlewarden --check-config", check=False)
        self.save(scenario, "settings.txt", self.settings)
        if not self.wait_log(offset, "Watching ", 30):
            raise Failure("the daemon did not start: " + self.log_since(offset)
                          + self.sh("systemctl status idlewarden --no-pager", check=False))
        self.scenario_start = time.time()
        self.scenario_mark = self.m.qmp.mark()
        self.offset = offset
        return offset

    def collect(self, scenario, offset):
        """The evidence of a scenario: its part of the daemon's log, the
        unit's journal, the metrics and QEMU's events."""
        self.save(scenario, "idlewarden.log", self.log_since(offset))
        self.save(scenario, "journal.txt", self.sh(
            f"journalctl -u idlewarden --no-pager -o short-precise --since @{int(self.scenario_start) - 30}",
            check=False))
        self.save(scenario, "metrics.prom", self.sh(f"cat {METRICS} 2>/dev/null || true"))
        self.save(scenario, "qmp-events.jsonl", "".join(
            json.dumps(e) + "\n" for e in self.m.qmp.since(self.scenario_mark)))

    def wakeup(self, scenario, suspend):
        """Keeps the guest asleep for ASLEEP seconds after SUSPEND, wakes it
        with system_wakeup and returns the WAKEUP event."""
        mark = self.m.qmp.mark()
        time.sleep(max(0.0, suspend["time"] + ASLEEP - time.time()))
        status = self.m.qmp.status()
        self.check(scenario, f"QEMU reports the guest suspended ({status})", status == "suspended")
        self.m.qmp.command("system_wakeup")
        wake = self.m.qmp.wait_event("WAKEUP", mark, 30)
        self.check(scenario, "system_wakeup gives a WAKEUP event", wake is not None)
        status = self.m.qmp.status()
        self.check(scenario, f"QEMU reports the guest running after it ({status})", status == "running")
        self.m.guest.sync()
        return wake

    def wait_suspend(self, timeout):
        return self.m.qmp.wait_event("SUSPEND", self.scenario_mark, timeout)

    def expect_own_sleep(self, scenario, offset, suspend, wake):
        """After the daemon's own sleep: it returned from the write and
        carried on, without taking its own sleep for a foreign one."""
        back = self.wait_log(offset, "Returning from sleep (mem)", 60)
        log = self.log_since(offset)
        self.check(scenario, '"Timer expired, sleeping (mem)" then "Returning from sleep (mem)"',
                   back and log.find("Timer expired, sleeping (mem)") < log.find("Returning from sleep (mem)"),
                   log)
        # A few passes of the loop after the wake-up, where a gap would be seen.
        time.sleep(3)
        log = self.log_since(offset)
        self.check(scenario, 'no "Suspend detected" after the daemon\'s own sleep',
                   "Suspend detected" not in log, log)
        if "WAKEUP_HANDSHAKE=yes" in self.settings:
            # The kernel took the count back on the real wakeup_count.
            self.check(scenario, "the wakeup_count handshake let the sleep through",
                       "A wake-up event came in" not in log, log)
        active = self.sh("systemctl is-active idlewarden", check=False).strip()
        self.check(scenario, f"the service carries on ({active})", active == "active")
        metrics = self.metrics()
        sleeps = metrics.get("idlewarden_sleeps_total")
        self.check(scenario, f"metrics count one sleep ({sleeps})", sleeps == 1.0)
        if "STATUS_FILE=/" in self.settings:
            status, text = self.m.guest.run("idlewarden --status", check=False)
            self.save(scenario, "status.txt", text)
            self.check(scenario, "idlewarden --status tells of the sleep",
                       status == 0 and re.search(r"^Last sleep: .*mem", text, re.M) is not None, text)
        asleep = metrics.get("idlewarden_asleep_seconds_total", -1.0)
        gap = wake["time"] - suspend["time"] if wake else -1.0
        with open(os.path.join(self.out, scenario, "checks.txt"), "a") as f:
            f.write(f"    metrics' time asleep {asleep:.3f} s, QEMU's SUSPEND to WAKEUP {gap:.3f} s\n")
        return asleep, gap

    # ---- scenarios ----
    def scenario_unit(self, scenario):
        offset = self.start_daemon(scenario, ["IDLE_TIMEOUT=5"])
        pid = self.sh("systemctl show -P MainPID idlewarden").strip()
        status = self.sh(f"cat /proc/{pid}/status")
        self.save(scenario, "proc-status.txt", status)
        fields = dict(line.split(":\t", 1) for line in status.splitlines() if ":\t" in line)
        # The unit's capabilities, which may only be network ones, are what
        # the running daemon holds: nothing more, in no set.
        names = self.sh("systemctl show -P CapabilityBoundingSet idlewarden").split()
        network = {"cap_net_admin": 12, "cap_net_raw": 13}
        self.check(scenario, f"the unit keeps network capabilities only ({' '.join(names)})",
                   names and all(name in network for name in names))
        mask = f"{sum(1 << network.get(name, 63) for name in names):016x}"
        for field in ("CapBnd", "CapEff", "CapPrm"):
            value = fields.get(field, "").strip()
            self.check(scenario, f"{field} is the unit's set ({value})", value == mask)
        self.check(scenario, f"CapInh is empty ({fields.get('CapInh', '').strip()})",
                   fields.get("CapInh", "").strip() == "0" * 16)
        self.check(scenario, f"NoNewPrivs is set ({fields.get('NoNewPrivs', '').strip()})",
                   fields.get("NoNewPrivs", "").strip() == "1")
        self.check(scenario, f"a seccomp filter is on ({fields.get('Seccomp', '').strip()})",
                   fields.get("Seccomp", "").strip() == "2")
        mountinfo = self.sh(f"cat /proc/{pid}/mountinfo")
        self.save(scenario, "mountinfo.txt", mountinfo)

        def options(mount_point):
            found = None
            for line in mountinfo.splitlines():
                parts = line.split()
                if parts[4] == mount_point:
                    found = parts[5].split(",")  # the last mount on a point wins
            return found or []
        # The RTC's place under /sys/devices differs between machines.
        alarms = [line.split()[4] for line in mountinfo.splitlines()
                  if line.split()[4].endswith("/rtc0/wakealarm")]
        for point, mode in (("/", "ro"), ("/sys", "ro"), ("/var/log", "rw"),
                            ("/sys/power/state", "rw"), ("/sys/power/wakeup_count", "rw"),
                            (alarms[-1] if alarms else "/sys/class/rtc/rtc0/wakealarm", "rw")):
            seen = options(point)
            self.check(scenario, f"{point} is {mode} in the service's mounts ({','.join(seen)})",
                       mode in seen)
        # A write from within the service's mount namespace: the root is
        # read-only there, /var/log is not.
        for path in ("/etc/idlewarden/probe", "/usr/sbin/probe", "/var/lib/probe"):
            status, output = self.m.guest.run(
                f"nsenter -t {pid} -m -- sh -c 'echo x > {path}'", check=False)
            self.check(scenario, f"writing {path} from inside the service fails (read-only file system)",
                       status != 0 and "Read-only file system" in output, output)
        status, output = self.m.guest.run(
            f"nsenter -t {pid} -m -- sh -c 'echo x > /var/log/idlewarden.probe && rm /var/log/idlewarden.probe'",
            check=False)
        self.check(scenario, "writing /var/log from inside the service works", status == 0, output)
        unit = self.sh("systemctl show idlewarden -p NoNewPrivileges -p CapabilityBoundingSet "
                       "-p ProtectSystem -p ProtectProc -p PrivateDevices -p RestrictAddressFamilies")
        self.save(scenario, "systemctl-show.txt", unit)
        log = self.log_since(offset)
        self.check(scenario, '"Using sleep state mem" on the real sysfs file',
                   "Available sleep states: freeze mem disk" in log and "Using sleep state mem" in log, log)
        self.check(scenario, "no error or warning at start-up", "ERROR" not in log and "WARNING" not in log, log)

    def scenario_wakeup(self, scenario):
        offset = self.start_daemon(scenario, [])
        suspend = self.wait_suspend(TIMEOUT_MINUTES * 60 + 60)
        if not self.check(scenario, "QEMU reports SUSPEND after the idle timeout", suspend is not None):
            return
        idle = suspend["time"] - self.scenario_start
        self.check(scenario, f"the sleep came a timeout after the start ({idle:.1f} s)",
                   TIMEOUT_MINUTES * 60 <= idle + 2 <= TIMEOUT_MINUTES * 60 + 30)
        wake = self.wakeup(scenario, suspend)
        self.expect_own_sleep(scenario, offset, suspend, wake)

    def scenario_foreign(self, scenario):
        offset = self.start_daemon(scenario, ["IDLE_TIMEOUT=5"])
        # Someone else suspends the guest, bypassing the daemon.
        self.sh("setsid sh -c 'echo mem > /sys/power/state' </dev/null >/dev/null 2>&1 &")
        suspend = self.wait_suspend(60)
        if not self.check(scenario, "QEMU reports SUSPEND", suspend is not None):
            return
        self.wakeup(scenario, suspend)
        seen = self.wait_log(offset, "Suspend detected, resetting timer", 30)
        log = self.log_since(offset)
        self.check(scenario, '"Suspend detected, resetting timer"', seen, log)
        self.check(scenario, "the daemon did not sleep itself", "Timer expired" not in log, log)
        active = self.sh("systemctl is-active idlewarden", check=False).strip()
        self.check(scenario, f"the service carries on ({active})", active == "active")

    def send_udp(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
            udp.sendto(b"idlewarden vm test", ("127.0.0.1", self.m.udp_port))

    def send_tcp(self):
        try:
            # Nothing listens on 22 in the guest: its SYN and the reset are
            # the traffic.
            with socket.create_connection(("127.0.0.1", self.m.tcp_port), timeout=5) as tcp:
                tcp.settimeout(2)
                try:
                    tcp.recv(1)
                except OSError:
                    pass
        except OSError:
            pass

    def send_every(self, send, until, period=10):
        """SEND every PERIOD seconds until the time UNTIL; returns the time
        of the last sending."""
        while True:
            last = time.time()
            send()
            if last + period > until:
                return last
            time.sleep(period)

    def traffic_resets(self, above, until):
        """The metrics' count of traffic resets once it is above ABOVE (the
        file is rewritten every 30 seconds), or the last count by UNTIL."""
        key = 'idlewarden_resets_total{reason="important_traffic"}'
        while True:
            count = self.metrics().get(key, 0.0)
            if count > above or time.time() > until:
                return count
            time.sleep(2)

    def scenario_traffic(self, scenario):
        offset = self.start_daemon(scenario, [])
        start = self.scenario_start
        # UDP alone, then TCP alone; each is counted before the next starts.
        # Together they last longer than a timeout, so that without them the
        # guest would have slept.
        self.send_every(self.send_udp, start + 20)
        udp = self.traffic_resets(0, start + 40)
        self.check(scenario, f"the metrics count resets for UDP to port 22 ({udp:.0f})", udp >= 1)
        last = self.send_every(self.send_tcp, start + TIMEOUT_MINUTES * 60 + 20)
        early = self.m.qmp.since(self.scenario_mark, {"SUSPEND"})
        self.check(scenario, "no SUSPEND while the traffic goes on", not early,
                   "".join(json.dumps(e) + "\n" for e in early))
        tcp = self.traffic_resets(udp, last + 35)
        self.check(scenario, f"the count grows with TCP alone to port 22 ({tcp:.0f})", tcp > udp)
        # QEMU's user-mode network brings forwarded traffic from 10.0.2.2 to
        # the guest's 10.0.2.15; the guest's answers count as well.
        reason = re.compile(r"last reset for important network traffic \((src ip 10\.0\.2\.2, src port \d+, "
                            r"dst port 22|src ip 10\.0\.2\.15, src port 22, dst port \d+)\)")
        text = self.sh("systemctl show -P StatusText idlewarden").strip()
        self.check(scenario, f"systemctl shows the status line ({text})", reason.search(text) is not None)
        if "VERBOSE_LOG=yes" in self.settings:
            log = self.log_since(offset)
            self.check(scenario, "the status line in the log names the forwarded traffic",
                       reason.search(log) is not None, log)
        suspend = self.wait_suspend(TIMEOUT_MINUTES * 60 + 60)
        if not self.check(scenario, "QEMU reports SUSPEND after the traffic stops", suspend is not None):
            return
        idle = suspend["time"] - last
        self.check(scenario, f"the sleep came a timeout after the last traffic ({idle:.1f} s)",
                   TIMEOUT_MINUTES * 60 - 2 <= idle <= TIMEOUT_MINUTES * 60 + 30)
        wake = self.wakeup(scenario, suspend)
        self.expect_own_sleep(scenario, offset, suspend, wake)

    def scenario_logind(self, scenario):
        # A sleep hook of the guest's systemd, which runs only when logind
        # (systemd-suspend.service) puts the machine to sleep.
        hook = "/usr/lib/systemd/system-sleep/vm-test"
        self.sh(f"""rm -f /run/vm-test-sleep-hook
printf '#!/bin/sh\\necho "$1 $2" >>/run/vm-test-sleep-hook\\n' >{hook}
chmod 0755 {hook}""")
        offset = self.start_daemon(scenario, ["SLEEP_METHOD=logind"])
        suspend = self.wait_suspend(TIMEOUT_MINUTES * 60 + 60)
        if not self.check(scenario, "QEMU reports SUSPEND after the idle timeout", suspend is not None):
            return
        wake = self.wakeup(scenario, suspend)
        self.expect_own_sleep(scenario, offset, suspend, wake)
        hooks = self.sh("cat /run/vm-test-sleep-hook 2>/dev/null; echo ---; "
                        "journalctl -b -u systemd-suspend.service --no-pager -o short-precise", check=False)
        self.save(scenario, "sleep-hooks.txt", hooks)
        self.check(scenario, "logind ran the guest's sleep hooks (pre suspend, post suspend)",
                   hooks.startswith("pre suspend\npost suspend\n"), hooks)
        self.sh(f"rm -f {hook}")

    def scenario_wol(self, scenario):
        # The shipped check, on QEMU's virtio NIC, which has no magic-packet
        # wake: the daemon stays awake rather than sleep for good.
        offset = self.start_daemon(scenario, ["WAKE_ON_LAN=check"])
        text = "not sleeping: nothing could wake this machine"
        # Left alone for a timeout: polling the log would itself be CPU use
        # that the CPU check counts, on an emulated processor.
        time.sleep(TIMEOUT_MINUTES * 60 + 30)
        refused = self.wait_log(offset, text, 60, every=10)
        log = self.log_since(offset)
        self.check(scenario, f'"Wake-on-LAN is not armed on ..., {text}"', refused, log)
        shown = re.search(r"Wake-on-LAN is not armed on .*not supported", log)
        self.check(scenario, "the real NIC driver says it does not support it", shown is not None, log)
        early = self.m.qmp.since(self.scenario_mark, {"SUSPEND"})
        self.check(scenario, "no SUSPEND", not early, "".join(json.dumps(e) + "\n" for e in early))

    def scenario_alarm(self, scenario):
        # The alarm must be at least two minutes after the sleep, which comes
        # a timeout after the start: the first whole minute after that.
        now = float(self.sh("date +%s.%N"))
        wake_at = (int(now + TIMEOUT_MINUTES * 60 + 120 + 20) // 60 + 1) * 60
        hhmm = self.sh(f"date -d @{wake_at} +%H:%M").strip()
        # The kernel's own account of the sleep, in dmesg from the marker on:
        # with pm_debug_messages it logs how long timekeeping was suspended.
        marker = f"idlewarden vm test: {scenario} {int(now)}"
        self.sh(f"echo 1 >/sys/power/pm_debug_messages; echo '{marker}' >/dev/kmsg")
        before = self.clock_offset()
        # With a wake alarm set, the shipped wake-on-LAN check lets it sleep.
        offset = self.start_daemon(scenario, [f"WAKE_AT={hhmm}", "WAKE_ON_LAN=check"])
        suspend = self.wait_suspend(TIMEOUT_MINUTES * 60 + 60)
        if not self.check(scenario, "QEMU reports SUSPEND after the idle timeout", suspend is not None):
            return
        wake = self.m.qmp.wait_event("WAKEUP", self.scenario_mark, wake_at - time.time() + 60)
        if not self.check(scenario, "the RTC alarm wakes the guest (WAKEUP)", wake is not None):
            return
        late = wake["time"] - wake_at
        self.check(scenario, f"it woke at {hhmm}:00 ({late:+.2f} s)", -1.0 <= late <= 3.0)
        status = self.m.qmp.status()
        self.check(scenario, f"QEMU reports the guest running ({status})", status == "running")
        self.m.guest.sync()
        answered = time.time()
        log = self.log_since(offset)
        self.check(scenario, f'"Wake alarm set for" {hhmm} before the sleep',
                   re.search(r"Wake alarm set for .* %s:00 .*\n.*Timer expired, sleeping \(mem\)" % hhmm,
                             log) is not None, log)
        asleep, gap = self.expect_own_sleep(scenario, offset, suspend, wake)
        self.sleep_account(scenario, marker, before, asleep, gap, answered - wake["time"])

    def sleep_account(self, scenario, marker, before, asleep, gap, woke):
        """Checks the metrics' time asleep against the guest kernel's account
        of the sleep and against QEMU's, which differ by seconds.

        The daemon counts the boot-time clock across its write to
        /sys/power/state. That is the time the kernel had timekeeping
        suspended plus the time it took, awake, to suspend and to resume
        inside the write: the span from "PM: suspend entry" to "PM: suspend
        exit" on the kernel's local clock, which stops while suspended (0.1 to
        3 s under software emulation, mostly bringing the second processor
        back). So it must match the kernel's two figures closely.

        QEMU's SUSPEND to WAKEUP differs from the time the kernel counts as
        suspended in two ways. The kernel measures the suspension on the RTC,
        which reads whole seconds, and on resume steers the wall clock towards
        the RTC by what the two drifted apart since the last sleep: the guest's
        clock steps by up to two seconds either way at a resume, while it
        keeps time with this machine's as long as it runs. That step is
        measured here, before and after the sleep (within half the round
        trips). And after WAKEUP the emulated machine runs the firmware's
        wake-up and the kernel's early resume before the kernel's clock goes
        on, which neither QEMU's events nor the guest's clocks see (0 to 2.5 s
        here); it ends before the guest's shell answers again, which bounds
        it."""
        after = self.clock_offset()
        text = self.sh("dmesg")
        text = text[text.rfind(marker):] if marker in text else ""
        stamps = {name: [float(t) for t in re.findall(r"^\[\s*([\d.]+)\] PM: suspend %s" % name, text, re.M)]
                  for name in ("entry", "exit")}
        suspended = [float(t) for t in re.findall(r"Timekeeping suspended for ([\d.]+) seconds", text)]
        step = after[0] - before[0]
        margin = (before[1] + after[1]) / 2
        self.save(scenario, "kernel-sleep.txt",
                  f"guest clock minus host clock: {before[0]:+.3f} s before (round trip {before[1]:.3f} s), "
                  f"{after[0]:+.3f} s after (round trip {after[1]:.3f} s); "
                  f"the guest answered {woke:.3f} s after WAKEUP\n" + text)
        one = len(stamps["entry"]) == len(stamps["exit"]) == len(suspended) == 1
        if not self.check(scenario, "the guest kernel logged the one sleep (suspend entry, exit, "
                          "time suspended)", one, text):
            return
        path = stamps["exit"][0] - stamps["entry"][0]
        kernel = suspended[0] + path
        self.check(scenario, f"metrics' time asleep ({asleep:.3f} s) is the guest kernel's: "
                   f"{suspended[0]:.3f} s suspended + {path:.3f} s suspending and resuming, within 0.5 s",
                   abs(asleep - kernel) <= 0.5)
        host = gap + path + step
        self.check(scenario, f"and QEMU's: SUSPEND to WAKEUP ({gap:.3f} s) + {path:.3f} s suspending and "
                   f"resuming + the guest clock's step ({step:+.3f} s) = {host:.3f} s, plus at most the "
                   f"{woke:.3f} s until the guest answered, within {margin:.3f} s",
                   host - margin <= asleep <= host + woke + margin)

    def scenario_inhibitor(self, scenario):
        self.sh("systemd-run --unit=vm-test-inhibitor --collect "
                "systemd-inhibit --what=sleep --who=vm-test --why=holding sleep infinity")
        offset = self.start_daemon(scenario, [])
        time.sleep(TIMEOUT_MINUTES * 60 + 20)
        early = self.m.qmp.since(self.scenario_mark, {"SUSPEND"})
        self.check(scenario, "no SUSPEND while the inhibitor is held", not early,
                   "".join(json.dumps(e) + "\n" for e in early))
        resets = self.metrics().get('idlewarden_resets_total{reason="sleep_inhibited"}', 0.0)
        self.check(scenario, f"the metrics count resets for the inhibitor ({resets:.0f})", resets >= 2)
        self.save(scenario, "inhibitors.txt", self.sh("systemd-inhibit --list --no-pager", check=False))
        released = time.time()
        self.sh("systemctl stop vm-test-inhibitor")
        suspend = self.wait_suspend(TIMEOUT_MINUTES * 60 + 60)
        if not self.check(scenario, "QEMU reports SUSPEND after the inhibitor is released",
                          suspend is not None):
            return
        self.check(scenario, f"the sleep came at most a timeout after the release "
                   f"({suspend['time'] - released:.1f} s)",
                   suspend["time"] - released <= TIMEOUT_MINUTES * 60 + 30)
        wake = self.wakeup(scenario, suspend)
        self.expect_own_sleep(scenario, offset, suspend, wake)


def main():
    # A SIGTERM or SIGHUP ends the run as Ctrl-C does: through the teardown.
    def interrupt(number, frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, interrupt)
    signal.signal(signal.SIGHUP, interrupt)
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--image", required=True)
    parser.add_argument("--package", required=True, help="a tar holding the .deb")
    parser.add_argument("--out", required=True)
    parser.add_argument("scenarios", nargs="+", choices=FULL)
    args = parser.parse_args()
    out = os.path.abspath(args.out)
    machine = Machine(os.path.abspath(args.image), os.path.abspath(args.package), out)
    run = Run(machine, out)
    stage = time.monotonic()

    def timing(name):
        nonlocal stage
        now = time.monotonic()
        run.timings.append((name, now - stage))
        print(f"--- {name}: {now - stage:.0f} s", flush=True)
        stage = now

    try:
        machine.start()
        print(f"QEMU started ({machine.accel})", flush=True)
        if not machine.guest.wait_ready(300):
            raise Failure("the guest's control shell did not come up; see console.log")
        machine.guest.run("systemctl is-system-running --wait", timeout=300, check=False)
        timing("boot")
        os.makedirs(os.path.join(out, "install"), exist_ok=True)
        output = run.sh("""set -e
mkdir -p /tmp/package /var/lib/node_exporter/textfile_collector
tar -xf /dev/vdb -C /tmp/package
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends /tmp/package/*.deb
cp /etc/idlewarden/config /etc/idlewarden/config.shipped
systemctl is-enabled idlewarden
""", timeout=300)
        run.save("install", "apt.log", output)
        run.check("install", "apt installs the package, the unit is enabled", output.rstrip().endswith("enabled"),
                  output[-2000:])
        timing("install")
        for scenario in args.scenarios:
            os.makedirs(os.path.join(out, scenario), exist_ok=True)
            run.offset = None
            try:
                getattr(run, "scenario_" + scenario)(scenario)
            except Failure as failure:
                run.check(scenario, "ran to the end", False, str(failure))
            # The next scenario starts from an awake guest without the daemon.
            if machine.qmp.status() == "suspended":
                machine.qmp.command("system_wakeup")
                machine.guest.sync()
            run.sh("systemctl stop idlewarden; systemctl stop vm-test-inhibitor 2>/dev/null", check=False)
            if run.offset is not None:
                run.collect(scenario, run.offset)
            timing(scenario)
    except (Failure, OSError, subprocess.CalledProcessError) as failure:
        os.makedirs(os.path.join(out, "vm"), exist_ok=True)
        run.check("vm", "the guest boots and answers", False, str(failure))
    finally:
        try:
            if machine.guest is not None and machine.qmp.status() == "running":
                with open(os.path.join(out, "journal.txt"), "w") as f:
                    f.write(run.sh("journalctl -b --no-pager -o short-precise", check=False, timeout=30))
        except (Failure, OSError):
            pass
        machine.stop()
    with open(os.path.join(out, "timings.txt"), "w") as f:
        for name, seconds in run.timings:
            f.write(f"{name} {seconds:.1f}\n")
    print(f"{run.passed} passed, {run.failed} failed", flush=True)
    return 1 if run.failed or not run.passed else 0


if __name__ == "__main__":
    sys.exit(main())
