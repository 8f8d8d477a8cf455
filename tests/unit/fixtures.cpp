#include "fixtures.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/Log.h"
#include "base/clock.h"
#include "report/journal.h"
#include "base/log_file.h"
#include "report/notify.h"
#include "report/status_file.h"
#include "sleep/wakeup_sources.h"
#include "traffic/recent_peers.h"
#include "traffic/traffic_filter.h"
#include "base/paths.h"
#include "base/warnings.h"
#include "checks/connection_check.h"
#include "checks/cpu_monitor.h"
#include "checks/hold_check.h"
#include "checks/inhibitor_check.h"
#include "checks/logind_sessions.h"
#include "base/system_bus.h"
#include "checks/user_check.h"
#include "report/metrics.h"
#include "daemon/pid_file.h"
#include "base/signals.h"
#include "checks/stay_awake.h"
#include "sleep/wake_alarm.h"
#include "sleep/wake_on_lan.h"
#include "sleep/logind_sleep.h"
#include "sleep/sleep_states.h"
#include "sleep/wake_loop_guard.h"
#include "sleep/wake_timers.h"
#include "sleep/wake_sources.h"
#include "sleep/wakeup_handshake.h"
#include "config/settings.h"
#include "traffic/LinuxSocketCommon.h"
#include "checks/reasons.h"

TempDir::TempDir() {
    // mkdtemp overwrites the X characters in place, so the template must be a writable array and
    // not a pointer to a literal.
    char name[] = "/tmp/idlewarden-test.XXXXXX";
    dir = mkdtemp(name);
}

TempDir::~TempDir() {
    std::filesystem::remove_all(dir);
}

std::string TempDir::write(const std::string& name, const std::string& contents) const {
    const std::string path = file(name);
    // The stream is a temporary, destroyed at the end of this statement, so the contents are
    // flushed and closed before the caller gets the path.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
    return path;
}

// A file that can't be opened yields an empty string, so the result alone does not distinguish a
// missing file from an empty one.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Flooring keeps the nanoseconds non-negative for negative times too: -0.25 becomes -1 s plus
// 750000000 ns.
timespec make_timespec(double seconds) {
    timespec t{};
    t.tv_sec = static_cast<time_t>(std::floor(seconds));
    t.tv_nsec = static_cast<long>(std::llround((seconds - std::floor(seconds)) * 1e9));
    // Rounding can produce a full second: 1.9999999999 gives 1 s and 1000000000 ns, which is
    // carried here to 2 s and 0 ns. Without the carry tv_nsec would be out of range.
    if (t.tv_nsec >= 1000000000L) {
        ++t.tv_sec;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

IdleTimer idle_timer_at(double seconds) {
    IdleTimer timer;
    timer.since = make_timespec(seconds);
    return timer;
}

namespace fake_time {
namespace {
double current = 0.0;
double suspended = 0.0;
int pause_count = 0;
// Counts each call of the fake wait; pause_count covers just those made without a descriptor.
int wait_count = 0;
// Fake seconds that pass per real second while waiting on a real descriptor. At zero the wait
// lasts its full real length, and the fake clock moves only if it times out.
double real_wait_scale = 0.0;
std::vector<std::pair<double, int>> scheduled;  // (when, signal), earliest first

timespec read_fake() {
    return make_timespec(current);
}

double read_fake_suspended() {
    return suspended;
}

// Polls with a zero timeout, so it neither blocks nor consumes what is pending. A negative
// descriptor counts as no signal.
bool signal_recorded() {
    pollfd entry{signal_descriptor(), POLLIN, 0};
    return entry.fd >= 0 && poll(&entry, 1, 0) > 0;
}

// Decides what ends a wait and sets the fake clock to that moment. A signal already recorded wins
// at once, with no time passing; otherwise the earliest of scheduled signal, socket result and
// deadline applies. Only a descriptor other than the active fake socket's causes a real wait.
WaitResult fake_wait(int fd, short events, double seconds) {
    ++wait_count;
    if (fd < 0) {
        ++pause_count;
    }
    if (signal_recorded()) {
        return WaitResult::signal;
    }
    const double deadline = current + seconds;
    FakeSocket* socket = FakeSocket::active;
    const bool watched = socket != nullptr && fd >= 0 && fd == socket->descriptor();
    if (fd >= 0 && !watched) {
        // A real descriptor (the user check's pipe): a real wait, with the
        // fake clock moved on by the time it took, slowed down or sped up.
        const timespec start = read_boottime_clock();
        // With a scale of 10, a 5 s fake wait takes at most about 0.5 s of real time, and the
        // elapsed time is multiplied back by 10 below.
        const WaitResult result =
            ppoll_wait(fd, events, real_wait_scale > 0 ? seconds / real_wait_scale : seconds);
        current += seconds_between(read_boottime_clock(), start) * real_wait_scale;
        if (result == WaitResult::timeout) {
            // Measured time may scale to slightly less than the requested wait. After a timeout
            // the clock must have reached the deadline, or a caller comparing times would see it
            // as still ahead.
            current = std::max(current, deadline);
        }
        return result;
    }
    const bool quiet = watched && !socket->results.empty() && socket->results.front().quiet();
    // The delay is counted from the start of each wait. With read_seconds at 2, a 1 s wait times
    // out and leaves the result queued, and the next wait counts 2 s afresh.
    const double result_time = watched ? current + socket->read_seconds : deadline;
    const bool result_due =
        watched && !socket->results.empty() && !quiet && result_time <= deadline;
    // A signal must come strictly before a due result to win. At time 100 with a 5 s wait and a
    // result due at 102, a signal at 101 interrupts, while one at 102 stays scheduled and the
    // input is reported first.
    if (!scheduled.empty() && scheduled.front().first <= deadline &&
        (!result_due || scheduled.front().first < result_time)) {
        const auto [when, signal_number] = scheduled.front();
        scheduled.erase(scheduled.begin());
        // The test may have moved the clock past the signal's time already; the maximum delivers
        // it late instead of turning the clock back.
        current = std::max(current, when);
        // Raises a genuine signal in this process, so a handler must be installed for any signal
        // whose default action is to terminate.
        raise(signal_number);
        return WaitResult::signal;
    }
    // The result stays at the front of the queue; FakeSocket::read removes it.
    if (result_due) {
        current = result_time;
        return WaitResult::input;
    }
    // A quiet entry stands for one wait that runs to its deadline, so it is used up only here. If
    // a signal cuts the wait short, the entry remains for the next one.
    if (quiet) {
        socket->results.pop_front();
    }
    current = deadline;
    return WaitResult::timeout;
}
}  // namespace

void install(double start_seconds) {
    current = start_seconds;
    suspended = 0.0;
    pause_count = 0;
    wait_count = 0;
    real_wait_scale = 0.0;
    scheduled.clear();
    clock_source = read_fake;
    wait_source = fake_wait;
    suspended_source = read_fake_suspended;
}
void set(double seconds) {
    current = seconds;
}
void advance(double seconds) {
    current += seconds;
}
// Moves both values together, so the time spent awake, their difference, stays the same:
// suspending 30 s at 100 gives a clock of 130 with 30 more suspended seconds.
void suspend(double seconds) {
    current += seconds;
    suspended += seconds;
}
double now() {
    return current;
}
int pauses() {
    return pause_count;
}
int waits() {
    return wait_count;
}
void scale_real_waits(double factor) {
    real_wait_scale = factor;
}
void signal_at(double when, int signal_number) {
    scheduled.emplace_back(when, signal_number);
    // Keeps the earliest entry in front, which is the only one fake_wait examines. Equal times are
    // ordered by signal number, and each wait delivers at most one.
    std::sort(scheduled.begin(), scheduled.end());
}
}  // namespace fake_time

FakeSocket* FakeSocket::active = nullptr;

FakeSocket::FakeSocket() {
    // The newest socket takes over as the one fake_wait watches. Destroying it leaves none active,
    // even if an older one still exists.
    active = this;
}

FakeSocket::~FakeSocket() {
    if (active == this) {
        active = nullptr;
    }
}

// Takes one scripted result per call. An entry without a frame returns its value, setting errno
// only when that is negative; an empty queue reads as 0. A frame longer than the buffer is cut to
// size and the rest is lost, as with a datagram.
int FakeSocket::read(char* buffer, unsigned int size) {
    ++reads;
    if (results.empty()) {
        return 0;
    }
    Result result = results.front();
    results.pop_front();
    if (result.frame.empty()) {
        if (result.value < 0) {
            errno = result.error;
        }
        return result.value;
    }
    const unsigned int n = std::min<unsigned int>(size, result.frame.size());
    std::memcpy(buffer, result.frame.data(), n);
    return static_cast<int>(n);
}

// Records the deadline for the test to inspect but does not enforce it; the clock moves by
// clear_seconds regardless. The first clears_cut_short calls end with a signal and false, later
// ones succeed.
bool FakeSocket::clearBuffer(const timespec& deadline) {
    ++clears;
    clear_deadlines.push_back(timespec_to_double(deadline));
    fake_time::advance(clear_seconds);
    if (clears_cut_short > 0) {
        --clears_cut_short;
        raise(SIGUSR1);  // the test has installed the handlers
        return false;
    }
    return true;
}

std::vector<std::string> take_warnings() {
    // The copy must be made before the reset, which would otherwise discard what the caller wants
    // to see.
    std::vector<std::string> taken = startup_warnings();
    reset_warnings();
    return taken;
}

void restore_globals() {
    reset_globals();
    reset_warnings();
    reset_log();
    reset_journal();
    reset_notify();
    keep_watchdog_during_waits();
    reset_recent_peers();
    forget_tcp_flows();
    reset_status_file();
    reset_wakeup_sources();
    reset_clock();
    wall_clock_source = read_wall_clock;
    LinuxSocketCommon::resetReceiveFailures();
    reset_checks();  // every check of the registry, its report too
    reset_system_bus();
    reset_wake_alarm();
    reset_metrics();
    reset_wakeup_handshake();
    reset_wake_loop_guard();
    reset_sleep_refusal();
    reset_wake_sources();
    reset_logind_sleep();
    reset_signal_handlers();
    release_pid_file();
    // Nothing a test does may reach the real kernel files, least of all the
    // power state file: tests that need them point these at fixtures.
    system_paths.power_state = "/nonexistent/idlewarden-test/power-state";
    system_paths.proc_stat = "/nonexistent/idlewarden-test/stat";
    system_paths.diskstats = "/nonexistent/idlewarden-test/diskstats";
    system_paths.net_dev = "/nonexistent/idlewarden-test/net-dev";
    system_paths.net_snmp = "/nonexistent/idlewarden-test/snmp";
    system_paths.proc_locks = "/nonexistent/idlewarden-test/locks";
    system_paths.rtc_wakealarm = "/nonexistent/idlewarden-test/wakealarm";
    system_paths.wakeup_count = "/nonexistent/idlewarden-test/wakeup_count";
    system_paths.net_class = "/nonexistent/idlewarden-test/net";
    system_paths.wakeup_sources = "/nonexistent/idlewarden-test/wakeup";
    system_paths.pm_wakeup_irq = "/nonexistent/idlewarden-test/pm_wakeup_irq";
    system_paths.utmp = "/nonexistent/idlewarden-test/utmp";
    system_paths.dev = "/nonexistent/idlewarden-test/dev";
    system_paths.proc = "/nonexistent/idlewarden-test/proc";
}

ScopedTimeZone::ScopedTimeZone(const char* zone) {
    if (const char* old = getenv("TZ")) {
        // Copied before setenv, which may invalidate the pointer getenv returned. If TZ was not
        // set, saved stays without a value and the destructor removes the variable again.
        saved = old;
    }
    setenv("TZ", zone, 1);
    tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
    if (saved) {
        setenv("TZ", saved->c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

// Builds an Ethernet header of 14 bytes, an IPv4 header of ihl 32-bit words and 8 transport bytes;
// fields not written stay zero. With ihl 5 the ports start at 14 + 20 = 34, with ihl 6 at 38. The
// source needs at least four bytes.
std::vector<unsigned char> ipv4_frame(unsigned char protocol, std::vector<unsigned char> source,
                                      unsigned short src_port, unsigned short dst_port,
                                      unsigned char ihl) {
    const unsigned int header = 4u * ihl;
    // Reserves at least 20 header bytes even for a smaller ihl, so the fixed offsets below, up to
    // 29, stay inside the frame.
    std::vector<unsigned char> frame(14 + std::max(header, 20u) + 8, 0);
    frame[12] = 0x08;
    frame[13] = 0x00;
    frame[14] = static_cast<unsigned char>(0x40 | (ihl & 0x0f));
    frame[23] = protocol;
    for (int i = 0; i < 4; ++i) frame[26 + i] = source[i];
    const unsigned int transport = 14 + header;
    frame[transport] = static_cast<unsigned char>(src_port >> 8);
    frame[transport + 1] = static_cast<unsigned char>(src_port & 0xff);
    frame[transport + 2] = static_cast<unsigned char>(dst_port >> 8);
    frame[transport + 3] = static_cast<unsigned char>(dst_port & 0xff);
    return frame;
}

IpAddress ipv4_address(std::vector<unsigned char> bytes) {
    IpAddress address;
    std::copy(bytes.begin(), bytes.begin() + 4, address.bytes);
    return address;
}

namespace {

// Establishes what the interpreter relies on: scratch indexes in range, jumps landing inside the
// program, and a return at the end. Since jump offsets are unsigned, execution only moves forward
// and must finish.
bool valid_socket_filter(const std::vector<sock_filter>& program) {
    if (program.empty() || program.size() > BPF_MAXINSNS) {
        return false;
    }
    const std::size_t size = program.size();
    for (std::size_t pc = 0; pc < size; ++pc) {
        const sock_filter& i = program[pc];
        const uint16_t cls = BPF_CLASS(i.code);
        if ((cls == BPF_LD || cls == BPF_LDX) &&
            (BPF_MODE(i.code) == BPF_ABS || BPF_MODE(i.code) == BPF_IND) && i.k >= 0x80000000u) {
            return false;  // SKF_AD_OFF and the like: ancillary data, not frame bytes
        }
        if ((cls == BPF_ST || cls == BPF_STX ||
             ((cls == BPF_LD || cls == BPF_LDX) && BPF_MODE(i.code) == BPF_MEM)) &&
            i.k >= BPF_MEMWORDS) {
            return false;
        }
        if (cls == BPF_JMP) {
            if (BPF_OP(i.code) == BPF_JA) {
                // The target is pc + 1 + k and must be below size. In a program of 4, the
                // instruction at 1 may skip 0 or 1; skipping 2 would land on 4, past the end.
                if (i.k >= size - pc - 1) {
                    return false;
                }
            } else if (pc + i.jt + 1 >= size || pc + i.jf + 1 >= size) {
                return false;
            }
        }
    }
    return BPF_CLASS(program.back().code) == BPF_RET;
}

}  // namespace

// Interprets a classic BPF program over one frame, with accumulator a and index register x. No
// value means the program was rejected or used an unsupported operation; 0 means the frame is
// dropped, and any other number is the program's accept length.
std::optional<uint32_t> run_socket_filter(const std::vector<sock_filter>& program,
                                          const unsigned char* frame, unsigned int length) {
    if (!valid_socket_filter(program)) {
        return std::nullopt;
    }
    uint32_t a = 0, x = 0, memory[BPF_MEMWORDS] = {};
    // Big-endian, as the kernel loads frame bytes; false past the end.
    const auto load = [&](uint64_t at, unsigned int bytes, uint32_t& value) {
        if (at + bytes > length) {
            return false;
        }
        value = 0;
        for (unsigned int b = 0; b < bytes; ++b) value = value << 8 | frame[at + b];
        return true;
    };
    for (std::size_t pc = 0; pc < program.size(); ++pc) {
        const sock_filter& i = program[pc];
        const unsigned int bytes = BPF_SIZE(i.code) == BPF_W   ? 4
                                   : BPF_SIZE(i.code) == BPF_H ? 2
                                                               : 1;
        switch (BPF_CLASS(i.code)) {
            case BPF_LD:
                switch (BPF_MODE(i.code)) {
                    case BPF_ABS:
                        if (!load(i.k, bytes, a))
                            return 0u;
                        break;
                    case BPF_IND:
                        if (!load(uint64_t{x} + i.k, bytes, a))
                            return 0u;
                        break;
                    case BPF_LEN:
                        a = length;
                        break;
                    case BPF_IMM:
                        a = i.k;
                        break;
                    case BPF_MEM:
                        a = memory[i.k];
                        break;
                    default:
                        return std::nullopt;
                }
                break;
            case BPF_LDX:
                switch (BPF_MODE(i.code)) {
                    case BPF_MSH: {
                        uint32_t byte = 0;
                        if (!load(i.k, 1, byte))
                            return 0u;
                        // Turns the low four bits of the IP header's first byte into a length:
                        // 0x45 gives 5 words, 20 bytes. An indexed load with k = 16 then reads
                        // offset 36, the destination port in ipv4_frame's layout.
                        x = 4 * (byte & 0x0f);
                        break;
                    }
                    case BPF_LEN:
                        x = length;
                        break;
                    case BPF_IMM:
                        x = i.k;
                        break;
                    case BPF_MEM:
                        x = memory[i.k];
                        break;
                    default:
                        return std::nullopt;
                }
                break;
            case BPF_ST:
                memory[i.k] = a;
                break;
            case BPF_STX:
                memory[i.k] = x;
                break;
            case BPF_ALU: {
                const uint32_t operand = BPF_SRC(i.code) == BPF_X ? x : i.k;
                switch (BPF_OP(i.code)) {
                    case BPF_ADD:
                        a += operand;
                        break;
                    case BPF_SUB:
                        a -= operand;
                        break;
                    case BPF_MUL:
                        a *= operand;
                        break;
                    case BPF_DIV:
                        if (operand == 0)
                            return 0u;
                        a /= operand;
                        break;
                    case BPF_MOD:
                        if (operand == 0)
                            return 0u;
                        a %= operand;
                        break;
                    case BPF_AND:
                        a &= operand;
                        break;
                    case BPF_OR:
                        a |= operand;
                        break;
                    case BPF_XOR:
                        a ^= operand;
                        break;
                    case BPF_LSH:
                        // C++ leaves shifting a 32-bit value by 32 or more undefined, so such
                        // shifts are defined here to give 0.
                        a = operand < 32 ? a << operand : 0;
                        break;
                    case BPF_RSH:
                        a = operand < 32 ? a >> operand : 0;
                        break;
                    case BPF_NEG:
                        a = 0 - a;
                        break;
                    default:
                        return std::nullopt;
                }
                break;
            }
            case BPF_JMP: {
                const uint32_t operand = BPF_SRC(i.code) == BPF_X ? x : i.k;
                bool taken = false;
                switch (BPF_OP(i.code)) {
                    case BPF_JA:
                        // The loop's own increment still runs after continue, so k counts the
                        // instructions skipped.
                        pc += i.k;
                        continue;
                    case BPF_JEQ:
                        taken = a == operand;
                        break;
                    case BPF_JGT:
                        taken = a > operand;
                        break;
                    case BPF_JGE:
                        taken = a >= operand;
                        break;
                    case BPF_JSET:
                        taken = (a & operand) != 0;
                        break;
                    default:
                        return std::nullopt;
                }
                // Offsets are relative to the next instruction: at pc 3 with jt 2 and jf 0,
                // execution goes on at 6 or 4.
                pc += taken ? i.jt : i.jf;
                break;
            }
            case BPF_RET:
                return BPF_RVAL(i.code) == BPF_A ? a : i.k;
            case BPF_MISC:
                if (BPF_MISCOP(i.code) == BPF_TAX) {
                    x = a;
                } else {
                    a = x;
                }
                break;
        }
    }
    return std::nullopt;  // unreachable for a valid program, which ends in a return
}

int occurrences(const std::string& text, const std::string& part) {
    int n = 0;
    // Resumes one character after each match, so overlapping matches count: "aa" occurs twice in
    // "aaa".
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}
