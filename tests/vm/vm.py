#!/usr/bin/env python3
"""Boots guests from the image under QEMU, installs the package in each and
runs the scenarios: the installed daemon, under its systemd unit, really
suspends the guest's kernel and wakes up. Several guests run at once, each
on its own copy-on-write overlay of the image, and each takes the next
scenario from one queue until none is left. The host drives a guest through
a shell on its second serial port and watches QEMU through QMP; it never
runs the daemon itself. Every check's evidence goes into the output
directory, one directory a guest and in it one a scenario.
"""

import argparse
import base64
import json
import os
import pty
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

# Every scenario, with about how long it takes here (seconds, under software
# emulation, as timings.txt records them): the guests take the longest first,
# so that they end at about the same time.
SCENARIOS = {
    "unit": 5, "wakeup": 85, "foreign": 22, "traffic": 159, "logind": 82, "wol": 93,
    "alarm": 220, "inhibitor": 168, "ssh": 301, "timer": 149, "keepalive": 141,
}
# A guest's memory, and what QEMU needs beside it.
GUEST_MIB = 1024
GUEST_HOST_MIB = GUEST_MIB + 512
MAX_GUESTS = 4

LOG = "/var/log/idlewarden.log"
METRICS = "/var/lib/node_exporter/textfile_collector/idlewarden.prom"
# The daemon's loop sees a clock gap longer than five seconds as a sleep:
# every suspend here lasts longer than that, so a wrong "Suspend detected"
# would show.
ASLEEP = 8.0
TIMEOUT_MINUTES = 1
# A listed port of the shipped ports file (SMB), for the keepalive scenario.
KEEPALIVE_PORT = 445
# The keepalive scenario: how long a connection may carry no data and still
# count, and how often the guest's end of it sends a keep-alive probe.
CONNECTION_IDLE_MINUTES = 1
KEEPALIVE_SECONDS = 15
# The ssh scenario: how long a terminal may go without input and still count.
USER_IDLE_MINUTES = 1
# The timer scenario: the job starts this long before the idle timeout runs
# out, and runs this long.
JOB_LEAD = 15
JOB_SECONDS = 30


class Failure(Exception):
    pass


def hardware_kvm():
    if not os.access("/dev/kvm", os.R_OK | os.W_OK):
        return False
    with open("/proc/cpuinfo") as cpuinfo:
        return re.search(r"^flags\s*:.*\b(vmx|svm)\b", cpuinfo.read(), re.M) is not None


_ports_taken = set()
_ports_lock = threading.Lock()


def free_port(kind):
    """A port free on 127.0.0.1 now, and not handed to another guest."""
    with _ports_lock:
        while True:
            with socket.socket(socket.AF_INET, kind) as s:
                s.bind(("127.0.0.1", 0))
                port = s.getsockname()[1]
            if (kind, port) not in _ports_taken:
                _ports_taken.add((kind, port))
                return port


def default_guests(count):
    """As many guests as the processors and the memory allow: one for each
    processor, at least one, at most MAX_GUESTS and the number of scenarios.
    Under software emulation a guest keeps a processor busy for the 10-20 s
    that it boots and installs, and then mostly waits (a tenth of one in all
    its run): two guests on two processors pass as one does."""
    cores = len(os.sched_getaffinity(0))
    available = GUEST_HOST_MIB
    with open("/proc/meminfo") as meminfo:
        for line in meminfo:
            if line.startswith("MemAvailable:"):
                available = int(line.split()[1]) // 1024
    return max(1, min(MAX_GUESTS, count, cores, available // GUEST_HOST_MIB))


_print_lock = threading.Lock()


def say(text):
    with _print_lock:
        print(text, flush=True)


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


class SshSession:
    """An interactive SSH login from this machine into the guest, on a
    pseudo-terminal, as a person at a terminal has: what the guest prints is
    kept in a transcript, and keystrokes go in when asked."""

    def __init__(self, key, port, transcript):
        self.command = ["ssh", "-tt", "-i", key, "-p", str(port),
                        "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
                        "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
                        "-o", "ConnectTimeout=30", "root@127.0.0.1"]
        self.transcript = transcript
        self.text = b""
        self.cond = threading.Condition()
        self.process = None
        self.master = None

    def start(self):
        self.master, terminal = pty.openpty()
        self.process = subprocess.Popen(self.command, stdin=terminal, stdout=terminal, stderr=terminal,
                                        start_new_session=True)
        os.close(terminal)
        threading.Thread(target=self._read, args=(self.master,), daemon=True).start()

    def _read(self, master):
        with open(self.transcript, "wb") as transcript:
            while True:
                try:
                    data = os.read(master, 4096)
                except OSError:
                    data = b""
                with self.cond:
                    if data:
                        self.text += data
                        transcript.write(data)
                        transcript.flush()
                    self.cond.notify_all()
                if not data:
                    return

    def expect(self, text, timeout):
        """Whether TEXT came from the guest within TIMEOUT seconds."""
        wanted = text.encode()
        with self.cond:
            self.cond.wait_for(lambda: wanted in self.text or self.process.poll() is not None, timeout)
            return wanted in self.text

    def type(self, keys):
        os.write(self.master, keys.encode())

    def alive(self):
        return self.process is not None and self.process.poll() is None

    def close(self):
        if self.process is None:
            return
        try:
            if self.alive():
                self.type("exit\n")
            self.process.wait(15)
        except (OSError, subprocess.TimeoutExpired):
            self.process.kill()
            self.process.wait()
        os.close(self.master)
        self.process = None


class Machine:
    """One guest: QEMU on its own copy-on-write overlay of the image, with its
    own QMP socket, serial ports and forwarded host ports."""

    def __init__(self, name, image, package_tar, out, sockets):
        self.name = name
        self.out = out
        self.sockets = sockets
        self.image = image
        self.overlay = os.path.join(out, "root.qcow2")
        self.pidfile = os.path.join(out, "qemu.pid")
        self.qmp = None
        self.guest = None
        self.process = None
        self.tcp_port = free_port(socket.SOCK_STREAM)
        self.udp_port = free_port(socket.SOCK_DGRAM)
        # The keepalive scenario's listener, on a listed port other than 22.
        self.keepalive_port = free_port(socket.SOCK_STREAM)
        accel = ["-accel", "kvm", "-cpu", "host"] if hardware_kvm() else ["-accel", "tcg", "-cpu", "max"]
        self.accel = accel[1]
        forward = (f"hostfwd=tcp:127.0.0.1:{self.tcp_port}-:22,"
                   f"hostfwd=udp:127.0.0.1:{self.udp_port}-:22,"
                   f"hostfwd=tcp:127.0.0.1:{self.keepalive_port}-:{KEEPALIVE_PORT}")
        self.command = [
            # PR_SET_PDEATHSIG: QEMU goes when this driver goes, however it ends.
            "setpriv", "--pdeathsig", "KILL", "--",
            "qemu-system-x86_64", *accel,
            # On pc (not q35) suspend to RAM works again and again in one boot.
            "-machine", "pc", "-global", "PIIX4_PM.disable_s3=0",
            "-smp", "2", "-m", str(GUEST_MIB),
            "-nodefaults", "-display", "none", "-no-reboot",
            "-kernel", os.path.join(image, "vmlinuz"),
            "-initrd", os.path.join(image, "initrd.img"),
            "-append", "root=/dev/vda rw console=ttyS0 panic=-1 systemd.show_status=false",
            "-drive", f"file={self.overlay},format=qcow2,if=virtio",
            "-drive", f"file={package_tar},format=raw,if=virtio,readonly=on",
            "-nic", f"user,model=virtio-net-pci,restrict=on,{forward}",
            "-serial", f"file:{os.path.join(out, 'console.log')}",
            "-chardev", f"socket,id=control,path={os.path.join(sockets, 'control')},server=on,wait=off",
            "-serial", "chardev:control",
            "-qmp", f"unix:{os.path.join(sockets, 'qmp')},server=on,wait=off",
            "-pidfile", self.pidfile,
        ]

    def start(self):
        # The guest writes into its overlay only; the image stays as built,
        # for the other guests and later runs.
        subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", "-F", "qcow2",
                        "-b", os.path.join(self.image, "root.qcow2"), self.overlay],
                       check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        with open(os.path.join(self.out, "qemu.log"), "w") as log:
            log.write(" ".join(self.command) + "\n")
            log.flush()
            self.process = subprocess.Popen(self.command, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        qmp_path = os.path.join(self.sockets, "qmp")
        deadline = time.monotonic() + 30
        while not (os.path.exists(qmp_path) and self.pid()):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise Failure("QEMU did not start; see qemu.log")
            time.sleep(0.1)
        self.qmp = Qmp(qmp_path, os.path.join(self.out, "qmp-events.jsonl"))
        self.guest = Guest(os.path.join(self.sockets, "control"))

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
        shutil.rmtree(self.sockets, ignore_errors=True)
        # The overlay holds nothing that the evidence does not.
        try:
            os.unlink(self.overlay)
        except OSError:
            pass


class Run:
    """The scenarios of one guest, and their checks."""

    def __init__(self, machine, out):
        self.m = machine
        self.out = out
        self.passed = 0
        self.failed = 0
        self.timings = []
        self.ran = []
        # What a scenario must undo before the next one starts, last first.
        self.cleanups = []

    def tidy(self, scenario):
        """Runs the scenario's cleanups, on the awake guest."""
        while self.cleanups:
            try:
                self.cleanups.pop()()
            except (Failure, OSError) as failure:
                self.check(scenario, "its cleanup worked", False, str(failure))

    # ---- checks ----
    def check(self, scenario, name, ok, evidence=""):
        line = f"{'PASS' if ok else 'FAIL'} {scenario}: {name}"
        say(f"[{self.m.name}] {line}")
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
        # The real journal has the sleep's lines, once each and without the
        # program's name in the text, but not the status lines of the log.
        invocation = self.sh("systemctl show -P InvocationID idlewarden", check=False).strip()
        journal = ""
        for _ in range(10):
            journal = self.sh(f"journalctl _SYSTEMD_INVOCATION_ID={invocation} -o cat --no-pager",
                              check=False)
            if "Returning from sleep (mem)" in journal:
                break
            time.sleep(1)
        self.save(scenario, "journal-daemon.txt", journal)
        lines = journal.splitlines()
        self.check(scenario, 'the journal has "Timer expired, sleeping (mem)" and "Returning from sleep (mem)" once each',
                   lines.count("Timer expired, sleeping (mem)") == 1 and
                   lines.count("Returning from sleep (mem)") == 1, journal)
        self.check(scenario, "no journal line names the program or is a status line",
                   not any(line.startswith("idlewarden: ") or line.startswith("Idle timer ")
                           for line in lines), journal)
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

    def scenario_ssh(self, scenario):
        key = os.path.join(self.out, scenario, "id_ed25519")
        for old in (key, key + ".pub"):
            if os.path.exists(old):
                os.unlink(old)
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "idlewarden-vm-test", "-f", key],
                       check=True)
        with open(key + ".pub") as f:
            public = f.read().strip()
        self.cleanups.append(lambda: self.sh("""systemctl stop ssh.service
rm -f /root/.ssh/authorized_keys
cp /etc/idlewarden/ports.shipped /etc/idlewarden/ports""", check=False))
        # Only the user check is to judge the session: with 22 left out of
        # the ports list, neither the traffic watch nor the connection check
        # count the session's own packets. sshd does not start at boot in
        # the image (the traffic scenario needs port 22 closed).
        self.sh(f"""set -e
install -d -m 0700 /root/.ssh
echo '{public}' >/root/.ssh/authorized_keys
grep -Ev '^22([^0-9]|$)' /etc/idlewarden/ports.shipped >/etc/idlewarden/ports
systemctl start ssh.service""")
        offset = self.start_daemon(scenario, ["USER_SOURCE=logind", f"USER_IDLE_LIMIT={USER_IDLE_MINUTES}"])
        watching = re.search(r"Watching ports ([0-9 ]+) on", self.log_since(offset))
        ports = watching.group(1).split() if watching else []
        self.check(scenario, f"port 22 is not watched ({' '.join(ports)})",
                   watching is not None and "22" not in ports)
        session = SshSession(key, self.m.tcp_port, os.path.join(self.out, scenario, "ssh-transcript.txt"))
        self.cleanups.append(lambda: self.sh("""gone() { [ -z "$(loginctl list-sessions --no-legend)" ]; }
for i in $(seq 30); do gone && break; sleep 1; done
gone || loginctl terminate-user root""", check=False))
        self.cleanups.append(session.close)
        session.start()
        # The shell's answer, not the echo of what was typed.
        session.type("echo vm-test-$((6 * 7))\n")
        if not session.expect("vm-test-42", 90):
            raise Failure("the SSH login did not come up:\n" + session.text.decode(errors="replace"))
        logged_in = time.time()
        sessions = self.sh("""for id in $(loginctl list-sessions --no-legend | awk '{ print $1 }'); do
    loginctl show-session "$id"; echo
done""", check=False)
        self.save(scenario, "logind-sessions.txt", sessions)
        self.check(scenario, "the guest's logind has root's SSH login as a remote session",
                   all(re.search(line, sessions, re.M) for line in
                       (r"^Name=root$", r"^Remote=yes$", r"^Service=sshd$")), sessions)
        # (a) Someone presses a key now and then, for longer than an idle
        # session would keep the guest up (the limit, then a timeout): it
        # stays up.
        typing = (USER_IDLE_MINUTES + TIMEOUT_MINUTES) * 60 + 45
        last_key = logged_in
        while time.time() + 20 < logged_in + typing:
            time.sleep(20)
            session.type("\n")
            last_key = time.time()
        time.sleep(max(0.0, logged_in + typing - time.time()))
        early = self.m.qmp.since(self.scenario_mark, {"SUSPEND"})
        self.check(scenario, f"no SUSPEND while someone presses a key every 20 s ({typing} s)",
                   not early, "".join(json.dumps(e) + "\n" for e in early))
        log = self.log_since(offset)
        self.check(scenario, 'the status line names the login ("user logged on (root from 10.0.2.2")',
                   re.search(r"user logged on \(root from 10\.0\.2\.2\b", log) is not None, log)
        # (b) Nobody types any more: once the terminal has had no input for
        # the limit, the session stops counting and the guest sleeps a
        # timeout later, with the login still open.
        latest = (USER_IDLE_MINUTES + TIMEOUT_MINUTES) * 60 + 40
        suspend = self.m.qmp.wait_event("SUSPEND", self.scenario_mark, last_key + latest + 60 - time.time())
        if not self.check(scenario, "QEMU reports SUSPEND with the SSH login left idle", suspend is not None):
            return
        idle = suspend["time"] - last_key
        # The kernel keeps a terminal's access time to 8 s.
        self.check(scenario, f"the sleep came after the idle limit, and within the limit and a timeout, "
                   f"of the last keystroke ({idle:.1f} s)", USER_IDLE_MINUTES * 60 - 8 <= idle <= latest)
        self.check(scenario, "the SSH client was still connected when the guest slept", session.alive())
        wake = self.wakeup(scenario, suspend)
        sessions = self.sh("loginctl list-sessions --no-legend", check=False)
        self.check(scenario, f"root's login is still there after the wake-up ({sessions.strip()})",
                   re.search(r"\broot\b", sessions) is not None)
        self.expect_own_sleep(scenario, offset, suspend, wake)

    def scenario_timer(self, scenario):
        started, done = "/var/tmp/vm-test-job-started", "/var/tmp/vm-test-job-done"
        self.cleanups.append(lambda: self.sh(
            f"systemctl stop vm-test-job.timer vm-test-job.service; rm -f {started} {done}", check=False))
        self.sh(f"rm -f {started} {done}")
        offset = self.start_daemon(scenario, ["WAKE_FOR_TIMERS=yes"])
        clock = self.clock_offset()[0]
        # A real timer of the guest's systemd, on the calendar: its job
        # starts JOB_LEAD seconds before the idle timeout runs out and runs
        # on past it. The two time stamps are the job's start and end.
        start_at = int(self.scenario_start + clock + TIMEOUT_MINUTES * 60 - JOB_LEAD)
        calendar = self.sh(f"date -d @{start_at} '+%Y-%m-%d %H:%M:%S'").strip()
        self.sh(f"systemd-run --unit=vm-test-job --on-calendar='{calendar}' --timer-property=AccuracySec=1s "
                f"--property=Type=oneshot /bin/sh -c "
                f"'date +%s.%N >{started}; sleep {JOB_SECONDS}; date +%s.%N >{done}'")
        self.save(scenario, "timers.txt", self.sh("systemctl list-timers --all --no-pager", check=False))
        latest = start_at - clock + JOB_SECONDS + TIMEOUT_MINUTES * 60 + 30
        suspend = self.m.qmp.wait_event("SUSPEND", self.scenario_mark, latest + 60 - time.time())
        if not self.check(scenario, "QEMU reports SUSPEND", suspend is not None):
            return
        wake = self.wakeup(scenario, suspend)
        # A job that the sleep cut short ends after the wake-up: its end
        # then tells by how much.
        job = self.sh(f"""for i in $(seq {JOB_SECONDS + 30}); do [ -e {done} ] && break; sleep 1; done
cat {started} {done} 2>/dev/null
systemctl show vm-test-job.service -p Result -p ExecMainStatus -p ActiveState""", check=False,
                      timeout=JOB_SECONDS + 60)
        self.save(scenario, "job.txt", job)
        stamps = [float(line) for line in job.splitlines() if re.fullmatch(r"\d+\.\d+", line)]
        if not self.check(scenario, "the timer started the job, and it ran to its end", len(stamps) == 2, job):
            return
        begin, end = (stamp - clock for stamp in stamps)
        lead = self.scenario_start + TIMEOUT_MINUTES * 60 - begin
        self.check(scenario, f"the job started {lead:.1f} s before the idle timeout ran out",
                   3 <= lead <= JOB_SECONDS - 5)
        self.check(scenario, f"the guest slept after the job's end ({suspend['time'] - end:+.1f} s)",
                   suspend["time"] > end)
        self.check(scenario, f"within a timeout of it ({suspend['time'] - end:.1f} s)",
                   suspend["time"] - end <= TIMEOUT_MINUTES * 60 + 30)
        self.check(scenario, "the unit finished well (Result=success, ExecMainStatus=0)",
                   "Result=success" in job and "ExecMainStatus=0" in job, job)
        log = self.log_since(offset)
        self.check(scenario, 'the status line names the job ("systemd job vm-test-job.service")',
                   "systemd job vm-test-job.service" in log, log)
        self.expect_own_sleep(scenario, offset, suspend, wake)

    def guest_connections(self):
        return self.sh(f"ss -Htnoi state established '( sport = :{KEEPALIVE_PORT} )'", check=False)

    def scenario_keepalive(self, scenario):
        units = "/run/systemd/system/vm-test-keepalive"
        self.cleanups.append(lambda: self.sh(f"""systemctl stop 'vm-test-keepalive@*.service' vm-test-keepalive.socket
rm -f {units}.socket {units}@.service
systemctl daemon-reload""", check=False))
        # A listener on a listed port that takes the connection and never
        # says a word. Its end of the connection sends the keep-alives that
        # the guest's daemon sees: QEMU's user-mode network ends the host's
        # TCP connection in QEMU and opens its own to the guest, so the
        # host's probes never reach the guest; QEMU answers the guest's.
        self.sh(f"""set -e
printf '%s\\n' '[Socket]' 'ListenStream={KEEPALIVE_PORT}' 'Accept=yes' 'KeepAlive=yes' \\
    'KeepAliveTimeSec={KEEPALIVE_SECONDS}' 'KeepAliveIntervalSec={KEEPALIVE_SECONDS}' 'KeepAliveProbes=4' \\
    >{units}.socket
printf '%s\\n' '[Service]' 'ExecStart=/bin/sleep infinity' 'StandardInput=socket' >{units}@.service
systemctl daemon-reload
systemctl start vm-test-keepalive.socket""")
        offset = self.start_daemon(scenario, [f"CONNECTION_IDLE_LIMIT={CONNECTION_IDLE_MINUTES}"])
        client = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.cleanups.append(client.close)
        client.setsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE, 1)
        client.setsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPIDLE, KEEPALIVE_SECONDS)
        client.setsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPINTVL, KEEPALIVE_SECONDS)
        client.connect(("127.0.0.1", self.m.keepalive_port))
        connected = time.time()
        first = ""
        while not first.strip() and time.time() < connected + 30:
            time.sleep(1)
            first = self.guest_connections()
        if not first.strip():
            raise Failure("the guest's listener did not take the connection")
        self.save(scenario, "connection-at-start.txt", first)
        # Before the limit runs out, a few probes and their answers.
        time.sleep(max(0.0, connected + CONNECTION_IDLE_MINUTES * 60 - 10 - time.time()))
        later = self.guest_connections()
        self.save(scenario, "connection-before-limit.txt", later)

        def segments(text, name):
            found = re.search(r"\b%s:(\d+)" % name, text)
            return int(found.group(1)) if found else 0
        grown = [(segments(first, name), segments(later, name)) for name in ("segs_in", "segs_out")]
        self.check(scenario, f"keep-alives and their answers cross the guest's NIC, without data (segments in "
                   f"{grown[0][0]} -> {grown[0][1]}, out {grown[1][0]} -> {grown[1][1]})",
                   all(b - a >= 2 for a, b in grown) and "data_segs" not in later, first + later)
        latest = (CONNECTION_IDLE_MINUTES + TIMEOUT_MINUTES) * 60 + 40
        suspend = self.m.qmp.wait_event("SUSPEND", self.scenario_mark, connected + latest + 60 - time.time())
        if not self.check(scenario, "QEMU reports SUSPEND with the connection open", suspend is not None):
            return
        idle = suspend["time"] - connected
        self.check(scenario, f"the sleep came after the connection's idle limit, and within the limit and a "
                   f"timeout ({idle:.1f} s)", CONNECTION_IDLE_MINUTES * 60 <= idle <= latest)
        wake = self.wakeup(scenario, suspend)
        after = self.guest_connections()
        self.save(scenario, "connection-after-wakeup.txt", after)
        self.check(scenario, "the connection is still open after the wake-up", after.strip() != "", after)
        log = self.log_since(offset)
        # The listener's socket is IPv6 and takes IPv4 too: its peer is
        # ::ffff:10.0.2.2 to the kernel.
        self.check(scenario, f'"Open connection (src ip 10.0.2.2, src port ..., dst port {KEEPALIVE_PORT}) '
                   f'silent for {CONNECTION_IDLE_MINUTES} min, not counted"',
                   re.search(r"Open connection \(src ip (::ffff:)?10\.0\.2\.2, src port \d+, dst port %d\) silent for "
                             r"%d min, not counted" % (KEEPALIVE_PORT, CONNECTION_IDLE_MINUTES), log) is not None,
                   log)
        self.expect_own_sleep(scenario, offset, suspend, wake)


class Queue:
    """The scenarios not yet taken, longest first."""

    def __init__(self, scenarios):
        self.left = sorted(scenarios, key=lambda name: -SCENARIOS[name])
        self.lock = threading.Lock()

    def take(self):
        with self.lock:
            return self.left.pop(0) if self.left else None


def run_guest(machine, run, queue, stopping):
    """Boots MACHINE, installs the package and runs scenarios from QUEUE in
    turn until it is empty (or the run is being stopped)."""
    out = machine.out
    stage = time.monotonic()

    def timing(name):
        nonlocal stage
        now = time.monotonic()
        run.timings.append((name, now - stage))
        say(f"[{machine.name}] --- {name}: {now - stage:.0f} s")
        stage = now

    try:
        machine.start()
        say(f"[{machine.name}] QEMU started ({machine.accel})")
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
cp /etc/idlewarden/ports /etc/idlewarden/ports.shipped
systemctl is-enabled idlewarden
""", timeout=300)
        run.save("install", "apt.log", output)
        run.check("install", "apt installs the package, the unit is enabled", output.rstrip().endswith("enabled"),
                  output[-2000:])
        timing("install")
        while not stopping.is_set():
            scenario = queue.take()
            if scenario is None:
                break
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
            run.tidy(scenario)
            if run.offset is not None:
                run.collect(scenario, run.offset)
            run.ran.append(scenario)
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
    parser.add_argument("--guests", type=int, default=0,
                        help="guests at once (default: from the processors and the memory)")
    parser.add_argument("scenarios", nargs="*", metavar="SCENARIO",
                        help=f"default: every scenario ({' '.join(SCENARIOS)})")
    args = parser.parse_args()
    unknown = [name for name in args.scenarios if name not in SCENARIOS]
    if unknown:
        parser.error(f"no scenario {' '.join(unknown)} (there are {' '.join(SCENARIOS)})")
    scenarios = list(dict.fromkeys(args.scenarios)) or list(SCENARIOS)
    count = args.guests if args.guests > 0 else default_guests(len(scenarios))
    count = min(count, len(scenarios))
    out = os.path.abspath(args.out)
    image = os.path.abspath(args.image)
    package = os.path.abspath(args.package)
    queue = Queue(scenarios)
    stopping = threading.Event()
    say(f"{len(scenarios)} scenario{'s' if len(scenarios) > 1 else ''} on {count} guest{'s' if count > 1 else ''}")
    runs, threads = [], []
    started = time.monotonic()
    for index in range(1, count + 1):
        name = f"guest-{index}"
        guest_out = os.path.join(out, name)
        os.makedirs(guest_out, exist_ok=True)
        # Unix socket paths are short (108 bytes): not under --out.
        sockets = tempfile.mkdtemp(prefix=f"idlewarden-vm-{index}.")
        machine = Machine(name, image, package, guest_out, sockets)
        run = Run(machine, guest_out)
        runs.append(run)
        thread = threading.Thread(target=run_guest, args=(machine, run, queue, stopping),
                                  name=name, daemon=True)
        threads.append(thread)
        thread.start()
    try:
        for thread in threads:
            while thread.is_alive():
                thread.join(1)
    except KeyboardInterrupt:
        stopping.set()
        for run in runs:
            run.m.stop()
        say("interrupted")
        return 130
    passed = sum(run.passed for run in runs)
    failed = sum(run.failed for run in runs)
    # Scenarios that no guest took: every guest failed before it came to them.
    for scenario in queue.left:
        os.makedirs(os.path.join(out, scenario), exist_ok=True)
        with open(os.path.join(out, scenario, "checks.txt"), "a") as f:
            f.write(f"FAIL {scenario}: ran on a guest (no guest was left to run it)\n")
        say(f"FAIL {scenario}: ran on a guest (no guest was left to run it)")
        failed += 1
    with open(os.path.join(out, "timings.txt"), "w") as f:
        for run in runs:
            for name, seconds in run.timings:
                f.write(f"{run.m.name} {name} {seconds:.1f}\n")
        f.write(f"all {time.monotonic() - started:.1f}\n")
    for run in runs:
        total = sum(seconds for _, seconds in run.timings)
        say(f"{run.m.name}: {' '.join(run.ran) or 'no scenario'} ({total:.0f} s, "
            f"{run.passed} passed, {run.failed} failed)")
    say(f"{passed} passed, {failed} failed")
    return 1 if failed or not passed else 0


if __name__ == "__main__":
    sys.exit(main())
