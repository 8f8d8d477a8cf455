// What the traffic watch costs: runs built daemons in private namespaces, floods
// the interface they watch with unimportant frames at fixed rates, with a thin
// stream of important frames amid the flood, and measures each daemon's CPU
// time, wakeups, socket drops and missed important frames; then the cost of
// waiting on a quiet network and the memory before and after the flood.
//
//   iw_bench [options] NAME=DAEMON [NAME=DAEMON ...]
//
// Run as root. It moves itself into private mount and network namespaces, covers
// /sys/power with a tmpfs holding a fixture state file before any daemon starts,
// and sends only over a veth pair whose two ends live in its own namespaces.
// Results go to standard output as tables and, with --json FILE, as JSON lines.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/magic.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// ---- options ----

struct Build {
    std::string name;
    std::string daemon;
};

struct Options {
    std::vector<Build> builds;
    std::vector<long> rates = {10000, 100000, 300000, 0};  // 0: as fast as the sender goes
    double seconds = 15;                                   // one flood window
    int repeat = 3;                                        // windows per rate; medians shown
    double idle_seconds = 60;
    double important_interval = 2;  // seconds between important frames
    bool log_check = true;          // wait for a status line naming the last important frame
    // The unimportant frames: "ipv4" UDP, or "ipv6-hop" UDP behind a hop-by-hop
    // options header (with IPV6_TRAFFIC on), both to port 6000.
    std::string flood = "ipv4";
    int sender_cpu = -1;
    int daemon_cpu = -1;
    std::string json;
    // What to run: the flood (with the memory and log check), the idle
    // daemons, the connection check at scale.
    bool run_flood = true;
    bool run_idle = true;
    bool run_connections = true;
    // The first build is also measured as "after" against `before` (the code
    // before a change), idle with each one's shipped configuration and in the
    // connection check; without --before, "after" alone.
    std::string before;
    std::string before_config;
    std::string after_config;
    std::string fake_logind;  // the stand-in for logind on a private bus
    std::vector<long> connections = {0, 1000, 10000, 50000};
    int rounds = 5;  // rounds of the connection check in one window
};

[[noreturn]] void die(const std::string& what) {
    fprintf(stderr, "iw_bench: %s\n", what.c_str());
    exit(1);
}

[[noreturn]] void die_errno(const std::string& what) {
    die(what + ": " + strerror(errno));
}

void usage() {
    fprintf(
        stderr,
        "usage: iw_bench [--rates R,R,...] [--seconds S] [--repeat N] [--idle-seconds S]\n"
        "                [--important-interval S] [--no-log-check] [--cpus SENDER,DAEMON]\n"
        "                [--flood ipv4|ipv6-hop] [--json FILE] [--parts flood,idle,connections]\n"
        "                [--before DAEMON --before-config FILE] [--after-config FILE]\n"
        "                [--fake-logind PROGRAM] [--connections N,N,...] [--rounds N]\n"
        "                NAME=DAEMON [NAME=DAEMON ...]\n"
        "  a rate of 0 floods as fast as the sender can\n");
    exit(2);
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::stringstream stream(text);
    for (std::string part; std::getline(stream, part, separator);) parts.push_back(part);
    return parts;
}

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage();
            return argv[++i];
        };
        if (a == "--rates") {
            o.rates.clear();
            for (const std::string& r : split(value(), ',')) o.rates.push_back(atol(r.c_str()));
        } else if (a == "--seconds") {
            o.seconds = atof(value().c_str());
        } else if (a == "--repeat") {
            o.repeat = atoi(value().c_str());
        } else if (a == "--idle-seconds") {
            o.idle_seconds = atof(value().c_str());
        } else if (a == "--important-interval") {
            o.important_interval = atof(value().c_str());
        } else if (a == "--no-log-check") {
            o.log_check = false;
        } else if (a == "--cpus") {
            const std::vector<std::string> cpus = split(value(), ',');
            if (cpus.size() != 2)
                usage();
            o.sender_cpu = atoi(cpus[0].c_str());
            o.daemon_cpu = atoi(cpus[1].c_str());
        } else if (a == "--flood") {
            o.flood = value();
            if (o.flood != "ipv4" && o.flood != "ipv6-hop")
                usage();
        } else if (a == "--json") {
            o.json = value();
        } else if (a == "--parts") {
            o.run_flood = o.run_idle = o.run_connections = false;
            for (const std::string& part : split(value(), ',')) {
                if (part == "flood")
                    o.run_flood = true;
                else if (part == "idle")
                    o.run_idle = true;
                else if (part == "connections")
                    o.run_connections = true;
                else
                    usage();
            }
        } else if (a == "--before") {
            o.before = value();
        } else if (a == "--before-config") {
            o.before_config = value();
        } else if (a == "--after-config") {
            o.after_config = value();
        } else if (a == "--fake-logind") {
            o.fake_logind = value();
        } else if (a == "--connections") {
            o.connections.clear();
            for (const std::string& n : split(value(), ','))
                o.connections.push_back(atol(n.c_str()));
            std::sort(o.connections.begin(), o.connections.end());
        } else if (a == "--rounds") {
            o.rounds = atoi(value().c_str());
        } else if (a.find('=') != std::string::npos && a[0] != '-') {
            o.builds.push_back({a.substr(0, a.find('=')), a.substr(a.find('=') + 1)});
        } else {
            usage();
        }
    }
    if (o.builds.empty() || o.rates.empty() || !(o.seconds > 0) || o.repeat < 1 ||
        !(o.idle_seconds > 0) || !(o.important_interval > 0) || o.rounds < 1 ||
        o.connections.empty() || o.connections.front() < 0 ||
        (!o.before.empty() && o.before_config.empty()) ||
        (!o.after_config.empty() && o.fake_logind.empty()))
        usage();
    for (const Build& b : o.builds) {
        if (access(b.daemon.c_str(), X_OK) != 0)
            die_errno(b.daemon);
    }
    for (const std::string& program : {o.before, o.fake_logind}) {
        if (!program.empty() && access(program.c_str(), X_OK) != 0)
            die_errno(program);
    }
    return o;
}

// ---- small helpers ----

double now_seconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void sleep_seconds(double seconds) {
    if (seconds <= 0)
        return;
    timespec t{static_cast<time_t>(seconds),
               static_cast<long>((seconds - std::floor(seconds)) * 1e9)};
    while (nanosleep(&t, &t) == -1 && errno == EINTR) {
    }
}

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    if (!out.flush())
        die("cannot write " + path);
}

void pin_to_cpu(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0)
        die_errno("sched_setaffinity");
}

// Runs a command (in the network namespace `netns` when it is not -1) and
// returns true when it exits with status 0.
bool run(const std::vector<std::string>& command, int netns = -1) {
    const pid_t child = fork();
    if (child < 0)
        die_errno("fork");
    if (child == 0) {
        if (netns >= 0 && setns(netns, CLONE_NEWNET) != 0)
            _exit(127);
        std::vector<char*> args;
        for (const std::string& a : command) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---- the namespaces ----

struct Scene {
    std::string dir;        // scratch directory
    int daemon_netns = -1;  // where the daemons run; iwa lives there
    pid_t holder = -1;      // keeps that namespace alive
};

// Private mount and network namespaces for the whole benchmark, with /sys/power
// a tmpfs whose state file is a fixture: no daemon started here can reach the
// host's power state file.
void isolate(Scene& scene) {
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
        die_errno("unshare");
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        die_errno("mount private");
    if (mount("iw-bench", "/sys/power", "tmpfs", 0, "size=64k,mode=0755") != 0)
        die_errno("mount tmpfs on /sys/power");
    struct statfs fs;
    if (statfs("/sys/power", &fs) != 0 || fs.f_type != TMPFS_MAGIC)
        die("/sys/power is not the benchmark's tmpfs");
    const std::string token = "iw-bench-" + std::to_string(getpid());
    write_text("/sys/power/state", token);
    if (read_text("/sys/power/state") != token)
        die("the fixture is not what /sys/power/state shows");
    if (statfs("/sys/power/state", &fs) != 0 || fs.f_type != TMPFS_MAGIC)
        die("/sys/power/state is not on the benchmark's tmpfs");
    write_text("/sys/power/state", "freeze mem disk\n");

    char dir[] = "/tmp/iw-bench.XXXXXX";
    if (!mkdtemp(dir))
        die_errno("mkdtemp");
    scene.dir = dir;
}

// A second network namespace for the daemons, joined to this one by the veth
// pair iwb (here, the sender's end) and iwa (the daemons' end).
void make_network(Scene& scene) {
    int ready[2];
    if (pipe(ready) != 0)
        die_errno("pipe");
    scene.holder = fork();
    if (scene.holder < 0)
        die_errno("fork");
    if (scene.holder == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (unshare(CLONE_NEWNET) != 0)
            _exit(1);
        (void)!write(ready[1], "x", 1);
        for (;;) pause();
    }
    char byte;
    close(ready[1]);
    if (read(ready[0], &byte, 1) != 1)
        die("the daemons' network namespace was not made");
    close(ready[0]);
    const std::string ns = "/proc/" + std::to_string(scene.holder) + "/ns/net";
    scene.daemon_netns = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    if (scene.daemon_netns < 0)
        die_errno(ns);

    const int d = scene.daemon_netns;
    if (!run({"ip", "link", "set", "lo", "up"}) || !run({"ip", "link", "set", "lo", "up"}, d) ||
        !run({"ip", "link", "add", "iwb", "type", "veth", "peer", "name", "iwa", "netns",
              std::to_string(scene.holder)}))
        die("could not make the veth pair (is iproute2 installed?)");
    // No IPv6 on the pair: router and listener chatter would be traffic the
    // benchmark did not send.
    run({"sh", "-c", "echo 1 > /proc/sys/net/ipv6/conf/iwb/disable_ipv6"});
    run({"sh", "-c", "echo 1 > /proc/sys/net/ipv6/conf/iwa/disable_ipv6"}, d);
    if (!run({"ip", "link", "set", "iwb", "up"}) || !run({"ip", "link", "set", "iwa", "up"}, d))
        die("could not bring the veth pair up");
}

// ---- a daemon under test ----

struct Daemon {
    std::string build;
    std::string dir;
    pid_t pid = -1;
    int socket = -1;  // a duplicate of the daemon's packet socket, for its statistics
    unsigned filter_instructions = 0;  // of the program attached to it; 0 for none
};

struct Usage {
    double run_ns = 0;        // time on a CPU, from schedstat
    long switches = 0;        // voluntary and involuntary context switches: wakeups
    long self_ticks = 0;      // utime + stime
    long user_ticks = 0;      // utime alone
    long children_ticks = 0;  // cutime + cstime: the user check's processes
    char state = '?';         // R running, S sleeping, ...
};

Usage read_usage(pid_t pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    Usage u;
    std::istringstream(read_text(base + "/schedstat")) >> u.run_ns;
    std::istringstream status(read_text(base + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
            line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
            u.switches += atol(line.substr(line.find(':') + 1).c_str());
    }
    const std::string stat = read_text(base + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close != std::string::npos) {
        std::istringstream fields(stat.substr(close + 2));
        std::vector<std::string> f;
        for (std::string x; fields >> x;) f.push_back(x);
        // After the name: state is field 3, utime 14, stime 15, cutime 16, cstime 17.
        if (!f.empty())
            u.state = f[0][0];
        if (f.size() > 14) {
            u.user_ticks = atol(f[11].c_str());
            u.self_ticks = atol(f[11].c_str()) + atol(f[12].c_str());
            u.children_ticks = atol(f[13].c_str()) + atol(f[14].c_str());
        }
    }
    return u;
}

long status_kib(pid_t pid, const std::string& file, const std::string& key) {
    std::istringstream text(read_text("/proc/" + std::to_string(pid) + "/" + file));
    for (std::string line; std::getline(text, line);) {
        if (line.rfind(key + ":", 0) == 0)
            return atol(line.substr(key.size() + 1).c_str());
    }
    return -1;
}

struct Memory {
    long rss_kib;
    long pss_kib;
};

Memory read_memory(pid_t pid) {
    return {status_kib(pid, "status", "VmRSS"), status_kib(pid, "smaps_rollup", "Pss")};
}

bool alive(const Daemon& d) {
    return d.pid > 0 && waitpid(d.pid, nullptr, WNOHANG) == 0;
}

// The inode of the daemon's packet socket once it is bound to an interface.
std::optional<unsigned long> bound_packet_socket(pid_t pid) {
    std::istringstream table(read_text("/proc/" + std::to_string(pid) + "/net/packet"));
    std::string line;
    std::getline(table, line);  // sk RefCnt Type Proto Iface R Rmem User Inode
    std::vector<unsigned long> inodes;
    while (std::getline(table, line)) {
        std::istringstream f(line);
        std::string sk, refs, type, proto;
        int iface = 0, running = 0;
        unsigned long rmem = 0, user = 0, inode = 0;
        if (f >> sk >> refs >> type >> proto >> iface >> running >> rmem >> user >> inode &&
            iface != 0)
            inodes.push_back(inode);
    }
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd/";
    for (int fd = 0; fd < 64; ++fd) {
        char target[64];
        const ssize_t n = readlink((fds + std::to_string(fd)).c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = 0;
        for (const unsigned long inode : inodes) {
            if (std::string(target) == "socket:[" + std::to_string(inode) + "]")
                return fd;
        }
    }
    return std::nullopt;
}

// The socket's counters since the last call (reading them resets them): every
// frame the kernel would have queued after the filter, and those it dropped
// because the queue was full.
tpacket_stats socket_statistics(const Daemon& d) {
    tpacket_stats stats{};
    socklen_t length = sizeof stats;
    if (getsockopt(d.socket, SOL_PACKET, PACKET_STATISTICS, &stats, &length) != 0)
        die_errno("PACKET_STATISTICS");
    return stats;
}

// `bus`: the address of a private system bus for the daemon, or empty for none.
Daemon start_daemon(const Scene& scene, const Options& o, const Build& build,
                    const std::string& label, const std::vector<std::string>& config,
                    const std::string& bus = "") {
    Daemon d;
    d.build = build.name;
    d.dir = scene.dir + "/" + build.name + "-" + label;
    mkdir(d.dir.c_str(), 0755);
    std::string text;
    for (const std::string& line : config) text += line + "\n";
    write_text(d.dir + "/config", text);
    write_text(d.dir + "/ports", "22\n");
    write_text(d.dir + "/interfaces", "iwa\n");
    write_text(d.dir + "/disks", "");
    // The daemon's start-up check opens the state file for writing, which
    // empties a fixture (the kernel's file ignores the truncation).
    write_text("/sys/power/state", "freeze mem disk\n");
    d.pid = fork();
    if (d.pid < 0)
        die_errno("fork");
    if (d.pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (setns(scene.daemon_netns, CLONE_NEWNET) != 0)
            _exit(126);
        pin_to_cpu(o.daemon_cpu);
        // The D-Bus checks, where the build has them, must not reach the host's bus.
        setenv("DBUS_SYSTEM_BUS_ADDRESS",
               bus.empty() ? ("unix:path=" + d.dir + "/no-bus").c_str() : bus.c_str(), 1);
        const int out = open((d.dir + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open((d.dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        const std::vector<std::string> args = {build.daemon,   "-F",
                                               "--config",     d.dir + "/config",
                                               "--ports",      d.dir + "/ports",
                                               "--interfaces", d.dir + "/interfaces",
                                               "--disks",      d.dir + "/disks",
                                               "--pidfile",    d.dir + "/pid",
                                               "--log",        d.dir + "/log",
                                               "-i",           "iwa",
                                               "--verbose-log"};
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    const double deadline = now_seconds() + 10;
    std::optional<unsigned long> fd;
    while (!(fd = bound_packet_socket(d.pid))) {
        if (!alive(d) || now_seconds() > deadline)
            die(build.name + ": the daemon did not bind its packet socket to iwa; see " + d.dir);
        sleep_seconds(0.02);
    }
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, d.pid, 0));
    if (pidfd < 0)
        die_errno("pidfd_open");
    d.socket = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, static_cast<int>(*fd), 0));
    if (d.socket < 0)
        die_errno("pidfd_getfd");
    close(pidfd);
    socklen_t instructions = 0;
    if (getsockopt(d.socket, SOL_SOCKET, SO_GET_FILTER, nullptr, &instructions) == 0)
        d.filter_instructions = instructions;
    return d;
}

void stop_daemon(Daemon& d) {
    if (d.socket >= 0)
        close(d.socket);
    if (d.pid > 0) {
        kill(d.pid, SIGTERM);
        const double deadline = now_seconds() + 5;
        while (waitpid(d.pid, nullptr, WNOHANG) == 0) {
            if (now_seconds() > deadline) {
                kill(d.pid, SIGKILL);
                waitpid(d.pid, nullptr, 0);
                break;
            }
            sleep_seconds(0.02);
        }
    }
    d.pid = -1;
    d.socket = -1;
}

// Lines of the daemon's log that hold `text`.
std::vector<std::string> log_lines(const Daemon& d, const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream log(read_text(d.dir + "/log"));
    for (std::string line; std::getline(log, line);) {
        if (line.find(text) != std::string::npos)
            lines.push_back(line);
    }
    return lines;
}

// ---- the sender ----

std::vector<unsigned char> udp_frame(uint16_t src_port, uint16_t dst_port) {
    std::vector<unsigned char> frame(60, 0);
    std::memset(frame.data(), 0xff, 6);
    const unsigned char source_mac[6] = {0x02, 0, 0, 0, 0, 1};
    std::memcpy(frame.data() + 6, source_mac, 6);
    frame[12] = 0x08;
    frame[14] = 0x45;
    frame[17] = 46;  // total length
    frame[22] = 64;
    frame[23] = 17;  // UDP
    const unsigned char addresses[8] = {10, 9, 0, 1, 10, 9, 0, 2};
    std::memcpy(&frame[26], addresses, 8);
    frame[34] = static_cast<unsigned char>(src_port >> 8);
    frame[35] = static_cast<unsigned char>(src_port);
    frame[36] = static_cast<unsigned char>(dst_port >> 8);
    frame[37] = static_cast<unsigned char>(dst_port);
    frame[39] = 26;  // UDP length
    return frame;
}

// fe80::1 -> ff02::1, a hop-by-hop options header of 8 bytes (a PadN option
// filling it), then UDP from `src_port` to `dst_port`: 70 bytes.
std::vector<unsigned char> ipv6_hop_by_hop_udp_frame(uint16_t src_port, uint16_t dst_port) {
    std::vector<unsigned char> frame(14 + 40 + 8 + 8, 0);
    const unsigned char destination_mac[6] = {0x33, 0x33, 0, 0, 0, 1};
    const unsigned char source_mac[6] = {0x02, 0, 0, 0, 0, 1};
    std::memcpy(frame.data(), destination_mac, 6);
    std::memcpy(frame.data() + 6, source_mac, 6);
    frame[12] = 0x86;
    frame[13] = 0xdd;
    frame[14] = 0x60;
    frame[19] = 16;  // payload length: the options header and UDP
    frame[20] = 0;   // next header: hop-by-hop options
    frame[21] = 1;   // hop limit
    frame[22] = 0xfe, frame[23] = 0x80, frame[37] = 0x01;
    frame[38] = 0xff, frame[39] = 0x02, frame[53] = 0x01;
    frame[54] = 17;  // then UDP
    frame[56] = 1;   // PadN of 4 bytes
    frame[57] = 4;
    frame[62] = static_cast<unsigned char>(src_port >> 8);
    frame[63] = static_cast<unsigned char>(src_port);
    frame[64] = static_cast<unsigned char>(dst_port >> 8);
    frame[65] = static_cast<unsigned char>(dst_port);
    frame[67] = 8;  // UDP length
    return frame;
}

struct Sent {
    unsigned long flood = 0;
    unsigned long important = 0;
    unsigned long last_important_port = 0;
    double seconds = 0;
};

constexpr uint16_t important_port_base = 20000;

// Floods iwb for `seconds` at `rate` frames a second (0: as fast as it can) with
// unimportant frames, 10.9.0.1:5000 -> 6000, and sends an important one,
// 10.9.0.1:(20000 + sequence) -> 22, every `interval` seconds, the first after
// half an interval. Runs in a child pinned to the sender's CPU.
Sent send_flood(const Options& o, long rate, double seconds, unsigned long sequence) {
    int result[2];
    if (pipe(result) != 0)
        die_errno("pipe");
    const pid_t child = fork();
    if (child < 0)
        die_errno("fork");
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        pin_to_cpu(o.sender_cpu);
        const int fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
        if (fd < 0)
            _exit(1);
        const int one = 1;
        setsockopt(fd, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof one);
        const int buffer = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer);
        sockaddr_ll to{};
        to.sll_family = AF_PACKET;
        to.sll_protocol = htons(ETH_P_ALL);
        to.sll_ifindex = static_cast<int>(if_nametoindex("iwb"));
        to.sll_halen = 6;
        std::memset(to.sll_addr, 0xff, 6);
        if (to.sll_ifindex == 0)
            _exit(1);

        const std::vector<unsigned char> frame =
            o.flood == "ipv6-hop" ? ipv6_hop_by_hop_udp_frame(5000, 6000) : udp_frame(5000, 6000);
        const unsigned batch =
            rate == 0 ? 64 : static_cast<unsigned>(std::clamp(rate / 20000, 1L, 64L));
        std::vector<iovec> parts(batch,
                                 iovec{const_cast<unsigned char*>(frame.data()), frame.size()});
        std::vector<mmsghdr> messages(batch);
        for (unsigned i = 0; i < batch; ++i) {
            messages[i] = {};
            messages[i].msg_hdr.msg_name = &to;
            messages[i].msg_hdr.msg_namelen = sizeof to;
            messages[i].msg_hdr.msg_iov = &parts[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        Sent sent;
        const double start = now_seconds();
        double next_important = start + o.important_interval / 2;
        for (double now = start; now - start < seconds; now = now_seconds()) {
            if (now >= next_important) {
                const uint16_t port = static_cast<uint16_t>(important_port_base +
                                                            (sequence + sent.important) % 40000);
                const std::vector<unsigned char> important = udp_frame(port, 22);
                if (sendto(fd, important.data(), important.size(), 0,
                           reinterpret_cast<sockaddr*>(&to), sizeof to) == 60) {
                    ++sent.important;
                    sent.last_important_port = port;
                }
                next_important += o.important_interval;
            }
            if (rate > 0) {
                const double due = start + static_cast<double>(sent.flood + batch) / rate;
                if (now < due) {
                    const double until = std::min(due, next_important);
                    if (until > now)
                        sleep_seconds(until - now);
                    continue;
                }
            }
            const int n = sendmmsg(fd, messages.data(), batch, 0);
            if (n > 0)
                sent.flood += static_cast<unsigned long>(n);
        }
        sent.seconds = now_seconds() - start;
        (void)!write(result[1], &sent, sizeof sent);
        _exit(0);
    }
    close(result[1]);
    Sent sent;
    const bool complete = read(result[0], &sent, sizeof sent) == sizeof sent;
    close(result[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!complete)
        die("the sender failed (no iwb, or no packet socket)");
    return sent;
}

// ---- results ----

struct Window {
    std::string build;
    long rate;
    int window;
    double seconds;
    unsigned long frames_sent;
    double cpu_percent;
    double cpu_ms_per_million;
    double wakeups_per_second;
    unsigned long important_sent;
    unsigned long socket_frames;  // frames the filter let through, dropped ones included
    unsigned long socket_drops;
    long important_missed;
    bool missed_estimated;  // without the prefilter the drops are of every kind of frame
};

std::string json_number(double value) {
    char text[64];
    snprintf(text, sizeof text, "%.6g", value);
    return text;
}

class Json {
  public:
    explicit Json(const std::string& path) {
        if (!path.empty()) {
            file = fopen(path.c_str(), "a");
            if (!file)
                die_errno(path);
        }
    }
    ~Json() {
        if (file)
            fclose(file);
    }
    void write(const std::string& kind,
               const std::vector<std::pair<std::string, std::string>>& fields) {
        if (!file)
            return;
        std::string line = "{\"kind\":\"" + kind + "\",\"run\":" + std::to_string(run_id);
        for (const auto& [key, value] : fields) line += ",\"" + key + "\":" + value;
        line += "}\n";
        fputs(line.c_str(), file);
        fflush(file);
    }
    static std::string text(const std::string& s) { return "\"" + s + "\""; }

  private:
    FILE* file = nullptr;
    long run_id = static_cast<long>(time(nullptr));
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string rate_name(long rate) {
    return rate == 0 ? "top" : std::to_string(rate);
}

// ---- the measurements ----

Window flood_window(const Options& o, Daemon& d, long rate, int window, unsigned long& sequence) {
    socket_statistics(d);  // from zero
    const Usage before = read_usage(d.pid);
    const Sent sent = send_flood(o, rate, o.seconds, sequence);
    const Usage after = read_usage(d.pid);
    sequence += sent.important;
    // Let the daemon judge what is still queued: one second of pause for each
    // important frame, a moment for the rest.
    sleep_seconds(std::min(o.important_interval, 1.0) + 0.5);
    if (!alive(d))
        die(d.build + ": the daemon died during the flood; see " + d.dir);
    const tpacket_stats stats = socket_statistics(d);

    Window w{};
    w.build = d.build;
    w.rate = rate;
    w.window = window;
    w.seconds = sent.seconds;
    w.frames_sent = sent.flood + sent.important;
    const double cpu_ns = after.run_ns - before.run_ns;
    w.cpu_percent = cpu_ns / (sent.seconds * 1e9) * 100;
    w.cpu_ms_per_million = w.frames_sent ? cpu_ns / 1e6 / (w.frames_sent / 1e6) : 0;
    w.wakeups_per_second = (after.switches - before.switches) / sent.seconds;
    w.important_sent = sent.important;
    w.socket_frames = stats.tp_packets;
    w.socket_drops = stats.tp_drops;
    const unsigned long queued = stats.tp_packets - stats.tp_drops;
    if (d.filter_instructions > 0) {
        // Only important frames pass the socket's filter (nothing else is sent
        // here): every one that did not reach the queue was missed.
        w.important_missed =
            std::max(0L, static_cast<long>(sent.important) - static_cast<long>(queued));
        w.missed_estimated = false;
    } else {
        // Every frame reached the socket, and its drops fall on important and
        // unimportant frames alike.
        w.important_missed = std::lround(static_cast<double>(sent.important) * stats.tp_drops /
                                         static_cast<double>(stats.tp_packets));
        w.missed_estimated = true;
    }
    return w;
}

struct BuildResult {
    std::vector<Window> windows;
    Memory after_start{};
    Memory after_flood{};
    std::string last_status;  // the status line after the flood
    bool last_important_named = false;
    unsigned long last_important_port = 0;
};

BuildResult measure_flood(const Scene& scene, const Options& o, const Build& build, Json& json) {
    BuildResult r;
    Daemon d =
        start_daemon(scene, o, build, "flood",
                     {"IDLE_TIMEOUT=100000",
                      o.flood == "ipv6-hop" ? "IPV6_TRAFFIC=enabled" : "IPV6_TRAFFIC=disabled"});
    printf("  %s: socket filter of %u instructions\n", build.name.c_str(), d.filter_instructions);
    json.write("filter", {{"build", Json::text(build.name)},
                          {"instructions", std::to_string(d.filter_instructions)}});
    sleep_seconds(1);
    r.after_start = read_memory(d.pid);
    unsigned long sequence = 0;
    for (int rep = 1; rep <= o.repeat; ++rep) {
        for (const long rate : o.rates) {
            const Window w = flood_window(o, d, rate, rep, sequence);
            printf(
                "  %-14s %8s frames/s, window %d: %8.0f sent/s, %6.3f %% CPU, %6.0f wakeups/s, "
                "%ld of %lu important missed%s, %lu drops\n",
                build.name.c_str(), rate_name(rate).c_str(), rep, w.frames_sent / w.seconds,
                w.cpu_percent, w.wakeups_per_second, w.important_missed, w.important_sent,
                w.missed_estimated ? " (est.)" : "", w.socket_drops);
            fflush(stdout);
            json.write("flood",
                       {{"build", Json::text(w.build)},
                        {"rate", std::to_string(rate)},
                        {"window", std::to_string(rep)},
                        {"seconds", json_number(w.seconds)},
                        {"frames_sent", std::to_string(w.frames_sent)},
                        {"frames_per_second", json_number(w.frames_sent / w.seconds)},
                        {"cpu_percent", json_number(w.cpu_percent)},
                        {"cpu_ms_per_million_frames", json_number(w.cpu_ms_per_million)},
                        {"wakeups_per_second", json_number(w.wakeups_per_second)},
                        {"important_sent", std::to_string(w.important_sent)},
                        {"important_missed", std::to_string(w.important_missed)},
                        {"important_missed_estimated", w.missed_estimated ? "true" : "false"},
                        {"socket_frames", std::to_string(w.socket_frames)},
                        {"socket_drops", std::to_string(w.socket_drops)}});
            r.windows.push_back(w);
        }
    }
    r.last_important_port = sequence ? important_port_base + (sequence - 1) % 40000 : 0;
    if (o.log_check) {
        // The status line names the last important frame the daemon judged.
        const std::size_t have = log_lines(d, "] Idle timer ").size();
        const double deadline = now_seconds() + 35;
        while (log_lines(d, "] Idle timer ").size() <= have && now_seconds() < deadline)
            sleep_seconds(0.1);
        const std::vector<std::string> lines = log_lines(d, "] Idle timer ");
        if (lines.size() > have)
            r.last_status = lines.back();
        r.last_important_named =
            r.last_status.find("src port " + std::to_string(r.last_important_port) + ",") !=
            std::string::npos;
    }
    r.after_flood = read_memory(d.pid);
    stop_daemon(d);
    return r;
}

// ---- a private system bus ----

// A dbus-daemon of the benchmark's own, listening in the scratch directory,
// and the stand-in for logind on it: the D-Bus checks of a daemon pointed at
// it get answers as on a real system, and the host's buses stay out of reach.
struct Bus {
    std::string dir;
    std::string address;
    pid_t dbus = -1;
    pid_t logind = -1;
};

pid_t spawn(const std::vector<std::string>& command, const std::string& out, const std::string& err,
            const std::string& bus_address = "") {
    const pid_t child = fork();
    if (child < 0)
        die_errno("fork");
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (!bus_address.empty())
            setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_address.c_str(), 1);
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<char*> args;
        for (const std::string& a : command) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return child;
}

void wait_for_path(const std::string& path, bool socket, pid_t owner, const std::string& what) {
    const double deadline = now_seconds() + 10;
    struct stat st;
    while (stat(path.c_str(), &st) != 0 || (socket && !S_ISSOCK(st.st_mode))) {
        if (waitpid(owner, nullptr, WNOHANG) != 0 || now_seconds() > deadline)
            die(what + " did not start; see " + path + "*");
        sleep_seconds(0.02);
    }
}

Bus start_bus(const Scene& scene, const Options& o, const std::string& name) {
    Bus bus;
    bus.dir = scene.dir + "/bus-" + name;
    mkdir(bus.dir.c_str(), 0755);
    const std::string socket = bus.dir + "/system_bus_socket";
    write_text(
        bus.dir + "/bus.conf",
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <listen>unix:path=" +
            socket +
            "</listen>\n"
            "  <auth>EXTERNAL</auth>\n"
            "  <policy context=\"default\">\n"
            "    <allow user=\"root\"/>\n"
            "    <allow own=\"org.freedesktop.login1\"/>\n"
            "    <allow send_destination=\"*\"/>\n"
            "    <allow receive_sender=\"*\"/>\n"
            "  </policy>\n"
            "</busconfig>\n");
    bus.address = "unix:path=" + socket;
    bus.dbus = spawn({"dbus-daemon", "--config-file=" + bus.dir + "/bus.conf", "--nofork",
                      "--nopidfile", "--nosyslog"},
                     bus.dir + "/bus.stdout", bus.dir + "/bus.stderr");
    wait_for_path(socket, true, bus.dbus, "dbus-daemon (is it installed?)");
    // An idle machine: no inhibitor held, and one SSH session, forgotten and
    // idle since long ago, that the users' source through logind asks about.
    write_text(bus.dir + "/inhibitors", "");
    write_text(bus.dir + "/sessions", "c1|1000|alice||user|pts/0|192.0.2.7|yes|1000000\n");
    bus.logind = spawn(
        {o.fake_logind, bus.dir + "/inhibitors", bus.dir + "/logind.ready", bus.dir + "/sessions"},
        bus.dir + "/logind.calls", bus.dir + "/logind.stderr", bus.address);
    wait_for_path(bus.dir + "/logind.ready", false, bus.logind, "the stand-in for logind");
    return bus;
}

// The calls the stand-in for logind answered so far: one line each.
long bus_calls(const Bus& bus) {
    std::istringstream calls(read_text(bus.dir + "/logind.calls"));
    long n = 0;
    for (std::string line; std::getline(calls, line);) n += !line.empty();
    return n;
}

void stop_process(pid_t& pid) {
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    pid = -1;
}

// The tmpfs mounts standing in for /run, unmounted before the scratch
// directory is removed.
std::vector<std::string> run_mounts;

// The shipped configuration file, changed only where the benchmark's namespace
// demands: the files it names go to the daemon's scratch directory, the capture
// to iwa, and the idle timeout far out of reach so that no sleep is ever
// attempted. Every other line is kept as it is. The files that the shipped
// configuration keeps under /run (the pid file, the status file, the hold
// directory) go to a tmpfs, as /run is one; the log and the metrics stay on
// the scratch directory's disk, as /var is.
std::vector<std::string> shipped_config(const std::string& path, const std::string& dir) {
    std::ifstream in(path);
    if (!in)
        die_errno(path);
    mkdir(dir.c_str(), 0755);
    const std::string run = dir + "/run";
    mkdir(run.c_str(), 0755);
    if (mount("iw-bench-run", run.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0)
        die_errno("mount tmpfs on " + run);
    run_mounts.push_back(run);
    mkdir((run + "/hold").c_str(), 0755);
    const std::map<std::string, std::string> moved = {{"LOG_FILE", dir + "/log"},
                                                      {"PID_FILE", run + "/pid"},
                                                      {"STATUS_FILE", run + "/status.json"},
                                                      {"HOLD_DIR", run + "/hold"},
                                                      {"METRICS_FILE", dir + "/metrics.prom"},
                                                      {"ETH_INTERFACE", "iwa"},
                                                      {"IDLE_TIMEOUT", "100000"},
                                                      {"DAEMONIZE", "no"}};
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        const std::size_t equals = line.find('=');
        if (!line.empty() && line[0] != '#' && equals != std::string::npos) {
            const auto found = moved.find(line.substr(0, equals));
            if (found != moved.end())
                line = found->first + "=" + found->second;
        }
        lines.push_back(line);
    }
    return lines;
}

// ---- waiting on a quiet network ----

// The medians of the windows, and the range of the daemon's CPU time.
struct Idle {
    std::string build;
    std::string settings;
    double seconds;  // of one window
    double cpu_ms_per_minute;
    double children_ms_per_minute;
    double wakeups_per_minute;
    double bus_ms_per_minute = 0;     // the private bus and the stand-in for logind
    double bus_calls_per_minute = 0;  // calls the stand-in answered
    double cpu_min = 0;
    double cpu_max = 0;
};

// One daemon with its shipped configuration, on a private bus of its own.
struct Shipped {
    Build build;
    std::string config;
};

std::vector<Idle> measure_idle(const Scene& scene, const Options& o,
                               const std::vector<Shipped>& shipped, Json& json) {
    // Every sampled check and the connection check; the inhibitor check would
    // need a system bus (the shipped configuration gets one).
    const std::vector<std::string> all_checks = {
        "IDLE_TIMEOUT=100000",   "USER_CHECKING=enabled", "CPU_CHECKING=enabled",
        "DISK_CHECKING=enabled", "NET_CHECKING=enabled",  "CONNECTION_CHECKING=enabled"};
    std::vector<Daemon> daemons;
    std::vector<std::string> settings;
    std::vector<Bus> buses;  // one for each daemon, empty for none
    for (const Build& b : o.builds) {
        daemons.push_back(start_daemon(scene, o, b, "idle-default", {"IDLE_TIMEOUT=100000"}));
        settings.push_back("default");
        buses.emplace_back();
        daemons.push_back(start_daemon(scene, o, b, "idle-all-checks", all_checks));
        settings.push_back("all checks");
        buses.emplace_back();
    }
    for (const Shipped& s : shipped) {
        buses.push_back(start_bus(scene, o, s.build.name));
        const std::string label = "idle-shipped";
        daemons.push_back(
            start_daemon(scene, o, s.build, label,
                         shipped_config(s.config, scene.dir + "/" + s.build.name + "-" + label),
                         buses.back().address));
        settings.push_back("shipped");
    }
    sleep_seconds(2);  // past start-up
    // `repeat` windows one after the other, all daemons in each: the figures
    // of a single minute move with whatever else the machine does.
    struct Window {
        std::vector<double> cpu, children, wakeups, bus_ms, bus_calls;
    };
    std::vector<Window> windows(daemons.size());
    double seconds = 0;
    const long ticks = sysconf(_SC_CLK_TCK);
    for (int window = 0; window < o.repeat; ++window) {
        std::vector<Usage> before, bus_before, logind_before;
        std::vector<long> calls_before;
        for (std::size_t i = 0; i < daemons.size(); ++i) {
            before.push_back(read_usage(daemons[i].pid));
            const bool bus = buses[i].dbus > 0;
            bus_before.push_back(bus ? read_usage(buses[i].dbus) : Usage{});
            logind_before.push_back(bus ? read_usage(buses[i].logind) : Usage{});
            calls_before.push_back(bus ? bus_calls(buses[i]) : 0);
        }
        const double start = now_seconds();
        sleep_seconds(o.idle_seconds);
        seconds = now_seconds() - start;
        const double minutes = seconds / 60;
        for (std::size_t i = 0; i < daemons.size(); ++i) {
            if (!alive(daemons[i]))
                die(daemons[i].build + ": the daemon died while idle; see " + daemons[i].dir);
            const Usage after = read_usage(daemons[i].pid);
            Window& w = windows[i];
            w.cpu.push_back((after.run_ns - before[i].run_ns) / 1e6 / minutes);
            w.children.push_back((after.children_ticks - before[i].children_ticks) * 1000.0 /
                                 ticks / minutes);
            w.wakeups.push_back((after.switches - before[i].switches) / minutes);
            if (buses[i].dbus > 0) {
                if (waitpid(buses[i].dbus, nullptr, WNOHANG) != 0 ||
                    waitpid(buses[i].logind, nullptr, WNOHANG) != 0)
                    die("the private bus or the stand-in for logind ended; see " + buses[i].dir);
                const double bus_ns = read_usage(buses[i].dbus).run_ns - bus_before[i].run_ns +
                                      read_usage(buses[i].logind).run_ns - logind_before[i].run_ns;
                w.bus_ms.push_back(bus_ns / 1e6 / minutes);
                w.bus_calls.push_back((bus_calls(buses[i]) - calls_before[i]) / minutes);
            }
        }
    }
    std::vector<Idle> results;
    for (std::size_t i = 0; i < daemons.size(); ++i) {
        const Window& w = windows[i];
        Idle idle{daemons[i].build,   settings[i],         seconds, median(w.cpu),
                  median(w.children), median(w.wakeups)};
        idle.cpu_min = *std::min_element(w.cpu.begin(), w.cpu.end());
        idle.cpu_max = *std::max_element(w.cpu.begin(), w.cpu.end());
        if (buses[i].dbus > 0) {
            idle.bus_ms_per_minute = median(w.bus_ms);
            idle.bus_calls_per_minute = median(w.bus_calls);
        }
        results.push_back(idle);
        stop_daemon(daemons[i]);
        stop_process(buses[i].logind);
        stop_process(buses[i].dbus);
        if (idle.settings != "shipped") {
            json.write("idle",
                       {{"build", Json::text(idle.build)},
                        {"settings", Json::text(idle.settings)},
                        {"seconds", json_number(idle.seconds)},
                        {"windows", json_number(o.repeat)},
                        {"cpu_ms_per_minute", json_number(idle.cpu_ms_per_minute)},
                        {"cpu_ms_per_minute_min", json_number(idle.cpu_min)},
                        {"cpu_ms_per_minute_max", json_number(idle.cpu_max)},
                        {"children_cpu_ms_per_minute", json_number(idle.children_ms_per_minute)},
                        {"wakeups_per_minute", json_number(idle.wakeups_per_minute)}});
        } else {
            json.write("idle_shipped",
                       {{"build", Json::text(idle.build)},
                        {"seconds", json_number(idle.seconds)},
                        {"windows", json_number(o.repeat)},
                        {"cpu_ms_per_minute", json_number(idle.cpu_ms_per_minute)},
                        {"cpu_ms_per_minute_min", json_number(idle.cpu_min)},
                        {"cpu_ms_per_minute_max", json_number(idle.cpu_max)},
                        {"children_cpu_ms_per_minute", json_number(idle.children_ms_per_minute)},
                        {"wakeups_per_minute", json_number(idle.wakeups_per_minute)},
                        {"bus_cpu_ms_per_minute", json_number(idle.bus_ms_per_minute)},
                        {"bus_calls_per_minute", json_number(idle.bus_calls_per_minute)}});
        }
    }
    return results;
}

// ---- the connection check at scale ----

// Processes in the daemons' network namespace that hold established TCP
// connections over loopback between ports that no list names: each one a
// client socket and the accepted socket, so a dump of the namespace's
// established sockets holds twice the count. Each process holds as many as its
// limit of open files allows (it can raise the soft limit to the hard one, not
// further without CAP_SYS_RESOURCE); told a count on a pipe, it opens
// connections until it holds that many and answers with the count it holds.
struct HolderProcess {
    pid_t pid = -1;
    int command = -1;
    int answer = -1;
    long held = 0;
};

struct Holder {
    const Scene* scene = nullptr;
    long per_process = 0;
    std::vector<HolderProcess> processes;
};

// Each process's servers listen on 127.0.0.2 ... 127.0.0.9, on a port of its
// own (9000 and up): a client's ephemeral port needs to be unique only towards
// one of them, so 50,000 connections fit in the default range of ephemeral
// ports.
constexpr int holder_listeners = 8;
constexpr uint16_t holder_port = 9000;

HolderProcess start_holder_process(const Scene& scene, int index) {
    int command[2], answer[2];
    if (pipe(command) != 0 || pipe(answer) != 0)
        die_errno("pipe");
    HolderProcess h;
    h.pid = fork();
    if (h.pid < 0)
        die_errno("fork");
    if (h.pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(command[1]);
        close(answer[0]);
        long held = -1;
        const auto reply = [&] { (void)!write(answer[1], &held, sizeof held); };
        if (setns(scene.daemon_netns, CLONE_NEWNET) != 0)
            _exit(1);
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            reply();
            _exit(1);
        }
        std::vector<sockaddr_in> servers(holder_listeners);
        std::vector<int> listening;
        for (int i = 0; i < holder_listeners; ++i) {
            servers[i].sin_family = AF_INET;
            servers[i].sin_port = htons(static_cast<uint16_t>(holder_port + index));
            servers[i].sin_addr.s_addr = htonl(0x7f000002 + i);
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int one = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            if (fd < 0 ||
                bind(fd, reinterpret_cast<sockaddr*>(&servers[i]), sizeof servers[i]) != 0 ||
                listen(fd, 4096) != 0) {
                reply();
                _exit(1);
            }
            listening.push_back(fd);
        }
        held = 0;
        for (long target; read(command[0], &target, sizeof target) == sizeof target;) {
            while (held < target) {
                const int i = static_cast<int>(held % holder_listeners);
                const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                // On loopback the handshake is done when connect returns.
                if (client < 0 || connect(client, reinterpret_cast<sockaddr*>(&servers[i]),
                                          sizeof servers[i]) != 0)
                    break;
                if (accept4(listening[i], nullptr, nullptr, SOCK_CLOEXEC) < 0)
                    break;
                ++held;
            }
            reply();
        }
        _exit(0);
    }
    close(command[0]);
    close(answer[1]);
    h.command = command[1];
    h.answer = answer[0];
    return h;
}

Holder start_holder(const Scene& scene) {
    Holder h;
    h.scene = &scene;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        die_errno("getrlimit");
    // Two descriptors a connection, and room for the listeners and the rest.
    const rlim_t files = std::min<rlim_t>(limit.rlim_max, 1 << 20);
    if (files < 2100)
        die("the limit of open files is too low: " + std::to_string(files));
    h.per_process = static_cast<long>((files - 64) / 2 / 1000 * 1000);
    return h;
}

// Holds `count` connections in all (the count only grows).
void hold_connections(Holder& h, long count) {
    for (std::size_t i = 0; count > 0; ++i) {
        if (i == h.processes.size())
            h.processes.push_back(start_holder_process(*h.scene, static_cast<int>(i)));
        HolderProcess& p = h.processes[i];
        const long target = std::min(count, h.per_process);
        count -= target;
        if (target <= p.held)
            continue;
        long held = -1;
        if (write(p.command, &target, sizeof target) != sizeof target ||
            read(p.answer, &held, sizeof held) != sizeof held || held != target)
            die("a process could hold only " + std::to_string(held) + " of " +
                std::to_string(target) + " connections");
        p.held = held;
    }
}

void stop_holder(Holder& h) {
    for (HolderProcess& p : h.processes) {
        close(p.command);
        close(p.answer);
        kill(p.pid, SIGKILL);
        waitpid(p.pid, nullptr, 0);
    }
    h.processes.clear();
}

// TCP sockets in use in the daemons' network namespace, as the kernel counts
// them (the listening ones too).
long tcp_sockets_in_use(const Scene& scene) {
    std::istringstream text(read_text("/proc/" + std::to_string(scene.holder) + "/net/sockstat"));
    for (std::string word; text >> word;) {
        if (word == "TCP:") {
            std::string inuse;
            long n = -1;
            text >> inuse >> n;
            return inuse == "inuse" ? n : -1;
        }
    }
    return -1;
}

// The daemon's next pass through its loop has ended: its CPU time grew and it
// waits again. Sampled every 2 ms.
Usage pass_end(const Daemon& d, double last_run_ns) {
    const double deadline = now_seconds() + 5;
    for (;;) {
        sleep_seconds(0.002);
        const Usage u = read_usage(d.pid);
        if (u.run_ns > last_run_ns && u.state == 'S')
            return u;
        if (!alive(d) || now_seconds() > deadline)
            die(d.build + ": the daemon made no round of checks for 5 s; see " + d.dir);
    }
}

// How the namespace's connections behave while the check runs: "steady", none
// opened or closed, or "churn", one opened and closed between unlisted ports
// every 100 ms, so that the namespace's TCP counters move before every round.
struct Rounds {
    std::string build;
    std::string load;
    long connections;
    long sockets;                      // TCP sockets in use in the namespace
    std::vector<double> us_per_round;  // CPU per round, one figure per window
    double wakeups_per_round;
    double user_share;  // of the CPU time, from utime and stime
    double seconds_per_round;
};

// The churn: a process in the daemons' network namespace, on the sender's CPU,
// that connects to a listener of its own on 127.0.0.1:8999 every 100 ms and
// closes both ends at once, with a reset (SO_LINGER of 0), so that no socket
// is left in TIME_WAIT. Each connection moves ActiveOpens and PassiveOpens.
constexpr uint16_t churn_port = 8999;

pid_t start_churn(const Scene& scene, const Options& o) {
    const pid_t pid = fork();
    if (pid < 0)
        die_errno("fork");
    if (pid > 0)
        return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (setns(scene.daemon_netns, CLONE_NEWNET) != 0)
        _exit(1);
    pin_to_cpu(o.sender_cpu);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(churn_port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 ||
        listen(listener, 16) != 0)
        _exit(1);
    for (;;) {
        const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (client < 0 ||
            connect(client, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0)
            _exit(1);
        const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        const linger reset{1, 0};
        setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        close(client);
        if (accepted >= 0)
            close(accepted);
        sleep_seconds(0.1);
    }
}

// With only the connection check on, every wakeup of the daemon is one pass
// through its loop with one round of checks: from the end of one pass, `rounds`
// passes, timed by the daemon's CPU time; `repeat` such windows.
Rounds measure_rounds(const Scene& scene, const Options& o, const Build& build, long count,
                      long sockets, const std::string& load) {
    Daemon d = start_daemon(scene, o, build, "connections-" + load + "-" + std::to_string(count),
                            {"IDLE_TIMEOUT=100000", "CONNECTION_CHECKING=enabled",
                             "BUSY_CHECK_PERIOD=1", "IPV6_TRAFFIC=disabled"});
    const pid_t churn = load == "churn" ? start_churn(scene, o) : -1;
    sleep_seconds(1.5);  // past start-up and its first round
    Rounds r{build.name, load, count, sockets, {}, 0, 0, 0};
    Usage start = pass_end(d, read_usage(d.pid).run_ns);
    const Usage first = start;
    const double first_time = now_seconds();
    long passes = 0;
    for (int window = 0; window < o.repeat; ++window) {
        Usage end = start;
        for (int i = 0; i < o.rounds; ++i) end = pass_end(d, end.run_ns);
        passes += o.rounds;
        r.us_per_round.push_back((end.run_ns - start.run_ns) / 1e3 / o.rounds);
        start = end;
    }
    const long ticks = start.self_ticks - first.self_ticks;
    r.user_share = ticks > 0 ? static_cast<double>(start.user_ticks - first.user_ticks) / ticks : 0;
    r.wakeups_per_round = static_cast<double>(start.switches - first.switches) / passes;
    r.seconds_per_round = (now_seconds() - first_time) / passes;
    stop_daemon(d);
    if (churn > 0) {
        int status = 0;
        kill(churn, SIGKILL);
        waitpid(churn, &status, 0);
        if (!WIFSIGNALED(status))
            die("the churn of connections stopped early: status " + std::to_string(status));
    }
    return r;
}

// For comparison, iproute2's ss asking the kernel the same question with a
// filter of its own in the kernel (established TCP sockets, IPv4 and IPv6,
// port 22 at either end): the CPU time of each run, start-up included, from
// wait4's usage. Empty where ss is not installed.
Rounds measure_ss(const Scene& scene, const Options& o, long count, long sockets) {
    Rounds r{"ss", "steady", count, sockets, {}, 0, 0, 0};
    double user = 0, total = 0;
    const double start = now_seconds();
    for (int i = 0; i < o.repeat * o.rounds; ++i) {
        const pid_t child = fork();
        if (child < 0)
            die_errno("fork");
        if (child == 0) {
            if (setns(scene.daemon_netns, CLONE_NEWNET) != 0)
                _exit(126);
            pin_to_cpu(o.daemon_cpu);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execlp("ss", "ss", "-Htn", "state", "established", "(", "sport", "=", ":22", "or",
                   "dport", "=", ":22", ")", nullptr);
            _exit(127);
        }
        int status = 0;
        rusage usage{};
        if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0)
            return r;
        const double u = usage.ru_utime.tv_sec * 1e6 + usage.ru_utime.tv_usec;
        const double t = u + usage.ru_stime.tv_sec * 1e6 + usage.ru_stime.tv_usec;
        r.us_per_round.push_back(t);
        user += u;
        total += t;
        r.wakeups_per_round += static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw);
        sleep_seconds(0.2);
    }
    r.user_share = total > 0 ? user / total : 0;
    r.wakeups_per_round /= o.repeat * o.rounds;
    r.seconds_per_round = (now_seconds() - start) / (o.repeat * o.rounds);
    return r;
}

std::vector<Rounds> measure_connections(const Scene& scene, const Options& o,
                                        const std::vector<Build>& builds, Json& json) {
    Holder holder = start_holder(scene);
    std::vector<Rounds> results;
    for (const long count : o.connections) {
        hold_connections(holder, count);
        const long sockets = tcp_sockets_in_use(scene);
        if (sockets < 2 * count)
            die("the namespace holds " + std::to_string(sockets) + " TCP sockets, not " +
                std::to_string(2 * count));
        // Each build steady and with churn, then ss.
        for (std::size_t i = 0; i <= 2 * builds.size(); ++i) {
            const bool daemon = i < 2 * builds.size();
            const std::string name = daemon ? builds[i / 2].name : "ss";
            const std::string load = daemon && i % 2 == 1 ? "churn" : "steady";
            printf("  %-8s %-6s %6ld connections (%ld TCP sockets)\n", name.c_str(), load.c_str(),
                   count, sockets);
            fflush(stdout);
            Rounds r = daemon ? measure_rounds(scene, o, builds[i / 2], count, sockets, load)
                              : measure_ss(scene, o, count, sockets);
            if (r.us_per_round.empty())
                continue;  // no ss here
            json.write(
                "connections",
                {{"build", Json::text(r.build)},
                 {"load", Json::text(r.load)},
                 {"connections", std::to_string(r.connections)},
                 {"tcp_sockets", std::to_string(r.sockets)},
                 {"rounds", std::to_string(o.rounds * o.repeat)},
                 {"cpu_us_per_round", json_number(median(r.us_per_round))},
                 {"cpu_us_per_round_min",
                  json_number(*std::min_element(r.us_per_round.begin(), r.us_per_round.end()))},
                 {"cpu_us_per_round_max",
                  json_number(*std::max_element(r.us_per_round.begin(), r.us_per_round.end()))},
                 {"wakeups_per_round", json_number(r.wakeups_per_round)},
                 {"user_share", json_number(r.user_share)},
                 {"seconds_per_round", json_number(r.seconds_per_round)}});
            results.push_back(r);
        }
    }
    stop_holder(holder);
    return results;
}

int default_cpus(Options& o) {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        die_errno("sched_getaffinity");
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set))
            cpus.push_back(c);
    if (cpus.size() < 2)
        die("needs two CPUs to pin the sender and the daemon apart");
    if (o.sender_cpu < 0) {
        o.sender_cpu = cpus[cpus.size() - 2];
        o.daemon_cpu = cpus[cpus.size() - 1];
    }
    if (o.sender_cpu == o.daemon_cpu)
        die("the sender and the daemon need different CPUs");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o = parse_options(argc, argv);
    if (geteuid() != 0)
        die("must run as root (namespaces, packet sockets)");
    default_cpus(o);
    Scene scene;
    isolate(scene);
    make_network(scene);
    Json json(o.json);

    printf("idlewarden benchmark: %g s windows, %d per rate, sender on CPU %d, daemon on CPU %d\n",
           o.seconds, o.repeat, o.sender_cpu, o.daemon_cpu);
    std::map<std::string, BuildResult> results;
    for (const Build& b : o.builds) {
        if (!o.run_flood)
            break;
        printf("flooding %s (%s)\n", b.name.c_str(), b.daemon.c_str());
        fflush(stdout);
        results[b.name] = measure_flood(scene, o, b, json);
    }
    // The first build against the code before a change, where one is given.
    std::vector<Build> compared;
    if (!o.before.empty())
        compared.push_back({"before", o.before});
    compared.push_back({"after", o.builds[0].daemon});
    std::vector<Shipped> shipped;
    if (!o.after_config.empty()) {
        if (!o.before.empty())
            shipped.push_back({compared[0], o.before_config});
        shipped.push_back({compared.back(), o.after_config});
    }
    std::vector<Idle> idle;
    if (o.run_idle) {
        printf("idle for %g s%s\n", o.idle_seconds,
               shipped.empty() ? "" : ", also with the shipped configuration on a private bus");
        fflush(stdout);
        idle = measure_idle(scene, o, shipped, json);
    }
    std::vector<Rounds> rounds;
    if (o.run_connections) {
        printf("the connection check, one round a second, %d windows of %d rounds\n", o.repeat,
               o.rounds);
        fflush(stdout);
        rounds = measure_connections(scene, o, compared, json);
    }

    if (o.run_flood) {
        printf("\nFlood of %s unimportant frames, an important one every %g s; medians of %d\n",
               o.flood == "ipv6-hop" ? "70-byte IPv6 (hop-by-hop header)" : "60-byte IPv4",
               o.important_interval, o.repeat);
        printf("%-9s %-14s %10s %8s %12s %10s %16s %12s\n", "frames/s", "build", "sent/s", "CPU %",
               "CPU ms/Mfr", "wakeups/s", "important missed", "socket drops");
        for (const long rate : o.rates) {
            std::map<std::string, double> cpu;
            for (const Build& b : o.builds) {
                std::vector<double> sent, percent, per_million, wakeups, drops;
                long missed = 0, important = 0;
                bool estimated = false;
                for (const Window& w : results[b.name].windows) {
                    if (w.rate != rate)
                        continue;
                    sent.push_back(w.frames_sent / w.seconds);
                    percent.push_back(w.cpu_percent);
                    per_million.push_back(w.cpu_ms_per_million);
                    wakeups.push_back(w.wakeups_per_second);
                    drops.push_back(static_cast<double>(w.socket_drops));
                    missed += std::max(0L, w.important_missed);
                    important += static_cast<long>(w.important_sent);
                    estimated = estimated || w.missed_estimated;
                }
                cpu[b.name] = median(percent);
                char missed_text[48];
                snprintf(missed_text, sizeof missed_text, "%s%ld of %ld", estimated ? "~" : "",
                         missed, important);
                printf("%-9s %-14s %10.0f %8.3f %12.2f %10.0f %16s %12.0f\n",
                       rate_name(rate).c_str(), b.name.c_str(), median(sent), median(percent),
                       median(per_million), median(wakeups), missed_text, median(drops));
                json.write("flood_median",
                           {{"build", Json::text(b.name)},
                            {"rate", std::to_string(rate)},
                            {"frames_per_second", json_number(median(sent))},
                            {"cpu_percent", json_number(median(percent))},
                            {"cpu_ms_per_million_frames", json_number(median(per_million))},
                            {"wakeups_per_second", json_number(median(wakeups))},
                            {"important_sent", std::to_string(important)},
                            {"important_missed", std::to_string(missed)},
                            {"important_missed_estimated", estimated ? "true" : "false"},
                            {"socket_drops", json_number(median(drops))}});
            }
            if (o.builds.size() == 2 && cpu[o.builds[0].name] > 0) {
                printf("%-9s %s uses %.0f times the CPU of %s\n", "", o.builds[1].name.c_str(),
                       cpu[o.builds[1].name] / cpu[o.builds[0].name], o.builds[0].name.c_str());
            }
        }
    }

    if (o.run_idle) {
        printf("\nWaiting on a quiet network (median of %d windows of %.0f s)\n", o.repeat,
               idle.empty() ? 0 : idle[0].seconds);
        printf("%-14s %-11s %14s %14s %19s %14s %16s %14s\n", "build", "settings", "CPU ms/min",
               "min-max", "children ms/min", "wakeups/min", "bus CPU ms/min", "bus calls/min");
        for (const Idle& i : idle) {
            char range[48];
            snprintf(range, sizeof range, "%.2f-%.2f", i.cpu_min, i.cpu_max);
            printf("%-14s %-11s %14.2f %14s %19.0f %14.1f", i.build.c_str(), i.settings.c_str(),
                   i.cpu_ms_per_minute, range, i.children_ms_per_minute, i.wakeups_per_minute);
            if (i.settings == "shipped")
                printf(" %16.2f %14.1f", i.bus_ms_per_minute, i.bus_calls_per_minute);
            printf("\n");
        }
    }

    if (o.run_connections) {
        printf("\nThe connection check, CPU per round (median of %d windows of %d rounds)\n",
               o.repeat, o.rounds);
        printf("%-8s %-7s %12s %12s %14s %18s %18s %12s\n", "build", "load", "connections",
               "TCP sockets", "CPU us/round", "min-max us/round", "wakeups/round", "user share");
        for (const Rounds& r : rounds) {
            char range[48];
            snprintf(range, sizeof range, "%.0f-%.0f",
                     *std::min_element(r.us_per_round.begin(), r.us_per_round.end()),
                     *std::max_element(r.us_per_round.begin(), r.us_per_round.end()));
            printf("%-8s %-7s %12ld %12ld %14.0f %18s %18.1f %11.0f%%\n", r.build.c_str(),
                   r.load.c_str(), r.connections, r.sockets, median(r.us_per_round), range,
                   r.wakeups_per_round, r.user_share * 100);
        }
    }

    if (o.run_flood) {
        printf("\nMemory (KiB)\n%-14s %12s %12s %12s %12s   %s\n", "build", "RSS start",
               "RSS after", "Pss start", "Pss after",
               "status line after the flood names the last important frame");
        for (const Build& b : o.builds) {
            const BuildResult& r = results[b.name];
            printf("%-14s %12ld %12ld %12ld %12ld   %s\n", b.name.c_str(), r.after_start.rss_kib,
                   r.after_flood.rss_kib, r.after_start.pss_kib, r.after_flood.pss_kib,
                   !o.log_check ? "not checked"
                   : r.last_important_named
                       ? ("yes (src port " + std::to_string(r.last_important_port) + ")").c_str()
                       : ("NO: " + r.last_status).c_str());
            json.write("memory", {{"build", Json::text(b.name)},
                                  {"rss_kib_after_start", std::to_string(r.after_start.rss_kib)},
                                  {"rss_kib_after_flood", std::to_string(r.after_flood.rss_kib)},
                                  {"pss_kib_after_start", std::to_string(r.after_start.pss_kib)},
                                  {"pss_kib_after_flood", std::to_string(r.after_flood.pss_kib)}});
            if (o.log_check) {
                json.write("log_check",
                           {{"build", Json::text(b.name)},
                            {"last_important_port", std::to_string(r.last_important_port)},
                            {"named_in_status_line", r.last_important_named ? "true" : "false"}});
            }
        }
    }

    if (scene.holder > 0) {
        kill(scene.holder, SIGKILL);
        waitpid(scene.holder, nullptr, 0);
    }
    for (const std::string& run : run_mounts) umount2(run.c_str(), MNT_DETACH);
    std::string remove = "rm -rf --one-file-system " + scene.dir;
    (void)!system(remove.c_str());
    return 0;
}
