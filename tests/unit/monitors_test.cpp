#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/idle_timer.h"
#include "base/paths.h"
#include "checks/cpu_monitor.h"
#include "checks/disk_monitor.h"
#include "checks/net_monitor.h"
#include "checks/reasons.h"
#include "config/settings.h"
#include "fixtures.h"

namespace {

// One call of a monitor on the given kernel text and the verdict it must give.
struct Step {
    std::string text;
    bool busy;
};

// ---- CPU ----

// The aggregate line as the kernel writes it, followed by one per-processor line
// that the monitor must not read.
std::string cpu_text(const std::vector<unsigned long long>& counters) {
    // This blank and the one put before each number give the two blanks after cpu that the kernel
    // writes.
    std::string line = "cpu ";
    for (unsigned long long c : counters) {
        line += " " + std::to_string(c);
    }
    // The per-processor numbers are large, so reading them by mistake would visibly change the
    // small totals used in the tests.
    return line + "\ncpu0 1000 1000 1000 1000 1000 1000 1000 1000 1000 1000\nintr 5\n";
}

// User and idle are the first and the fourth counter and the others are zero, so the total is
// their sum: cpu_text(3, 97) means 100 ticks, 3 of them busy.
std::string cpu_text(unsigned long long user, unsigned long long idle) {
    return cpu_text({user, 0, 0, idle, 0, 0, 0, 0, 0, 0});
}

TEST(CpuMonitor, ParsesTheFirstLine) {
    struct LineCase {
        std::string text;
        uint32_t total, idle;
    };
    // The total is the sum of the first eight numbers, and the fourth alone is idle, so the 6290
    // ticks of I/O wait in the first row count as busy. Results are kept modulo 2^32: 4294967300
    // counts as 4, which with 96 gives 100, and twice 4294967295 plus 2 is 2^33, which gives 0.
    const LineCase cases[] = {
        {"cpu  2255 34 2290 22625563 6290 127 456 0 0 0\ncpu0 1 1 1 1 1 1 1 1 1 1\n", 22637015,
         22625563},
        {cpu_text({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), 36, 4},  // guest, guest_nice left out
        // A host running guests: their 600 and 50 ticks are inside user and nice.
        {"cpu  700 60 40 9200 0 0 0 0 600 50\n", 10000, 9200},
        {"cpu 5 0 0 95\n", 100, 95},                       // older kernels write fewer numbers
        {"cpu 5 0 0\n", 5, 0},                             // no idle counter at all
        {"cpu\ncpu0 1 2 3 4\n", 0, 0},                     // nothing from the next line
        {"cpu 4294967300 0 0 96 0 0 0 0 0 0\n", 100, 96},  // only the low 32 bits count
        {"cpu 4294967295 0 0 4294967295 2 0 0 0 0 0\n", 0, 4294967295u},  // the sum wraps
        {"", 0, 0},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.text);
        // Starting from 1 shows that the parser sets both results even when it finds no numbers,
        // since those rows expect 0.
        uint32_t total = 1, idle = 1;
        parse_cpu_line(c.text, total, idle);
        EXPECT_EQ(total, c.total);
        EXPECT_EQ(idle, c.idle);
    }
}

TEST(CpuMonitor, Verdicts) {
    struct CpuCase {
        const char* name;
        uint32_t threshold;
        std::vector<Step> steps;  // after a first sample of 0 and 0
    };
    const CpuCase cases[] = {
        {"3 of 100 ticks busy", 5, {{cpu_text(3, 97), false}}},
        {"6 of 100 ticks busy", 5, {{cpu_text(6, 94), true}}},
        {"95 idle of 100 ticks is 5.000000000000004%",
         5,
         {{cpu_text(1000, 9000), true}, {cpu_text(1005, 9095), true}}},
        {"96 idle of 100 ticks", 5, {{cpu_text(1000, 9000), true}, {cpu_text(1004, 9096), false}}},
        {"every counter but the guests' enters the total",
         5,
         {{cpu_text({0, 0, 0, 95, 0, 0, 0, 5, 0, 0}), true}}},
        {"guest time is not counted twice",
         5,
         {{cpu_text({0, 0, 0, 95, 0, 0, 0, 0, 0, 0}), false},
          {cpu_text({4, 0, 0, 191, 0, 0, 0, 0, 4, 0}), false},
          {cpu_text({8, 1, 0, 286, 0, 0, 0, 0, 8, 1}), true}}},
        {"no ticks between calls", 0, {{cpu_text(50, 50), true}, {cpu_text(50, 50), false}}},
        {"no ticks at all", 0, {{cpu_text(0, 0), false}}},
        {"falling idle counter", 0, {{cpu_text(100, 1000), true}, {cpu_text(300, 900), false}}},
        {"total passes 2^32, 95 idle of 100",
         5,
         {{cpu_text(4294967000ull, 200), true}, {cpu_text(4294967005ull, 295), true}}},
        {"total passes 2^32, 96 idle of 100",
         5,
         {{cpu_text(4294967000ull, 200), true}, {cpu_text(4294967004ull, 296), false}}},
        {"threshold 0, one busy tick", 0, {{cpu_text(0, 1000), false}, {cpu_text(1, 1099), true}}},
        {"threshold 100, all busy", 100, {{cpu_text(100, 0), false}, {cpu_text(200, 0), false}}},
        {"fewer than ten numbers", 5, {{"cpu 5 0 0 95\n", true}, {"cpu 9 0 0 191\n", false}}},
        {"counter above 2^32, threshold 5",
         5,
         {{cpu_text({4294967300ull, 0, 0, 96, 0, 0, 0, 0, 0, 0}), false}}},
        {"counter above 2^32, threshold 3",
         3,
         {{cpu_text({4294967300ull, 0, 0, 96, 0, 0, 0, 0, 0, 0}), true}}},
    };
    for (const CpuCase& c : cases) {
        SCOPED_TRACE(c.name);
        reset_cpu_monitor();
        edit_settings().cpu_usage_threshold = c.threshold;
        ASSERT_FALSE(cpu_is_busy_text(cpu_text(0, 0)));
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            EXPECT_EQ(cpu_is_busy_text(c.steps[i].text), c.steps[i].busy) << "call " << i + 1;
            uint32_t total = 0, idle = 0;
            parse_cpu_line(c.steps[i].text, total, idle);
            EXPECT_EQ(registered<CpuCheck>().state.last_jiffy_count, total) << "call " << i + 1;
            EXPECT_EQ(registered<CpuCheck>().state.last_idle_jiffy_count, idle) << "call " << i + 1;
        }
    }
}

// The counters since boot, or across a sleep, say nothing about the CPU now:
// the first call after the start and after a restart only takes a sample.
TEST(CpuMonitor, FirstCallOnlyTakesASample) {
    edit_settings().cpu_usage_threshold = 5;
    EXPECT_FALSE(cpu_is_busy_text(cpu_text(600, 400))) << "60% busy since boot";
    EXPECT_TRUE(registered<CpuCheck>().state.has_sample);
    EXPECT_EQ(registered<CpuCheck>().state.last_jiffy_count, 1000u);
    EXPECT_FALSE(cpu_is_busy_text(cpu_text(601, 499))) << "1 of 100 ticks";
    EXPECT_TRUE(cpu_is_busy_text(cpu_text(611, 589))) << "10 of 100 ticks";

    restart_cpu_samples();  // a sleep: 50 busy of 100 in the resume
    EXPECT_FALSE(cpu_is_busy_text(cpu_text(661, 639)));
    EXPECT_EQ(registered<CpuCheck>().state.last_jiffy_count, 1300u);
    EXPECT_FALSE(cpu_is_busy_text(cpu_text(662, 738)));
    EXPECT_TRUE(cpu_is_busy_text(cpu_text(762, 738)));
}

TEST(CpuMonitor, ReadsTheFileAndResetsTheTimer) {
    TempDir dir;
    fake_time::install(1000.0);
    IdleTimer idle_since = idle_timer_at(5.0);

    // No file: not busy and the counters stay.
    registered<CpuCheck>().state.last_jiffy_count = 100;
    registered<CpuCheck>().state.last_idle_jiffy_count = 90;
    registered<CpuCheck>().state.has_sample = true;
    EXPECT_FALSE(cpu_is_busy());
    run_round(registered<CpuCheck>(), idle_since);
    EXPECT_EQ(registered<CpuCheck>().state.last_jiffy_count, 100u);
    EXPECT_EQ(registered<CpuCheck>().state.last_idle_jiffy_count, 90u);
    EXPECT_EQ(timespec_to_double(idle_since), 5.0);
    EXPECT_EQ(idle_since.reason, REASON_PROGRAM_START);

    system_paths.proc_stat = dir.write("stat", cpu_text(10, 190));  // 0 of 100 busy since then
    run_round(registered<CpuCheck>(), idle_since);
    EXPECT_EQ(registered<CpuCheck>().state.last_jiffy_count, 200u);
    EXPECT_EQ(timespec_to_double(idle_since), 5.0);
    EXPECT_EQ(idle_since.reason, REASON_PROGRAM_START);

    fake_time::set(1234.5);
    dir.write("stat", cpu_text(60, 240));  // 50 of 100 busy
    run_round(registered<CpuCheck>(), idle_since);
    EXPECT_EQ(timespec_to_double(idle_since), 1234.5);
    EXPECT_EQ(idle_since.reason, REASON_CPU_USAGE);
}

// ---- Disk ----

// A /proc/diskstats line whose thirteenth field is `io_ms`.
std::string disk_line(const std::string& name, unsigned long long io_ms) {
    // The other numbers are fixed, so two lines for the same disk differ in the I/O time alone.
    return "   8       0 " + name + " 11041 3312 765224 8163 21516 40321 1249320 33576 0 " +
           std::to_string(io_ms) + " 43340 0 0 0 0\n";
}

// What a record must hold after the last step. {1000} sets the first counter, and {} means that no
// sample may have been stored, with the counters still at zero. Network records use first for
// bytes received and second for bytes sent.
struct Expected {
    std::optional<uint64_t> first{};   // a stored sample, or none
    std::optional<uint64_t> second{};  // for records with two counters
};

// Shared by the disk and network tables. The threshold is a percentage of time for disks and bytes
// per second for interfaces, and the period is in seconds.
struct MonitorCase {
    const char* name;
    uint32_t threshold, period;
    // These names are put into the map before the first step. The monitors are expected to fill in
    // existing records and to ignore names that are not there.
    std::vector<std::string> listed;
    std::vector<Step> steps;
    std::map<std::string, Expected> after;  // every listed name
};

void check_disks(const MonitorCase& c) {
    ASSERT_EQ(edit_settings().disks.size(), c.after.size()) << "records are never added or removed";
    for (const auto& [name, expected] : c.after) {
        SCOPED_TRACE(name);
        ASSERT_EQ(edit_settings().disks.count(name), 1u);
        const Disk& disk = disk_samples().at(name);
        EXPECT_EQ(disk.has_sample, expected.first.has_value());
        EXPECT_EQ(disk.last_io_time_ms, expected.first.value_or(0));
    }
}

TEST(DiskMonitor, Verdicts) {
    const std::string sda = "sda", sdb = "sdb";
    const MonitorCase cases[] = {
        {"first sighting stores only",
         0,
         10,
         {"sda"},
         {{disk_line(sda, 1000), false}},
         {{"sda", {1000}}}},
        {"500 ms of 10 s is exactly 5%",
         5,
         10,
         {"sda"},
         {{disk_line(sda, 1000), false}, {disk_line(sda, 1500), false}},
         {{"sda", {1500}}}},
        {"501 ms of 10 s",
         5,
         10,
         {"sda"},
         {{disk_line(sda, 1000), false}, {disk_line(sda, 1501), true}},
         {{"sda", {1501}}}},
        {"10.5 s of 10 s is above 100%",
         100,
         10,
         {"sda"},
         {{disk_line(sda, 1000), false}, {disk_line(sda, 11500), true}},
         {{"sda", {11500}}}},
        {"unchanged at threshold 0",
         0,
         10,
         {"sda"},
         {{disk_line(sda, 1000), false}, {disk_line(sda, 1000), false}},
         {{"sda", {1000}}}},
        {"falling counter stores without verdict, then compares with it",
         0,
         10,
         {"sda"},
         {{disk_line(sda, 100000), false},
          {disk_line(sda, 400), false},
          {disk_line(sda, 901), true}},
         {{"sda", {901}}}},
        {"first of two disks busy, second still stored",
         5,
         10,
         {"sda", "sdb"},
         {{disk_line(sda, 0) + disk_line(sdb, 0), false},
          {disk_line(sda, 9000) + disk_line(sdb, 70), true}},
         {{"sda", {9000}}, {"sdb", {70}}}},
        {"busy disk after a quiet one",
         5,
         10,
         {"sda", "sdb"},
         {{disk_line(sda, 0) + disk_line(sdb, 0), false},
          {disk_line(sda, 1) + disk_line(sdb, 9000), true}},
         {{"sda", {1}}, {"sdb", {9000}}}},
        {"unlisted device and absent listed one",
         0,
         10,
         {"sdb"},
         {{disk_line(sda, 0), false}, {disk_line(sda, 9000), false}},
         {{"sdb", {}}}},
        {"partition names are exact",
         0,
         10,
         {"sda"},
         {{disk_line("sda1", 0) + disk_line("SDA", 0), false},
          {disk_line("sda1", 9000) + disk_line("SDA", 9000), false}},
         {{"sda", {}}}},
        {"empty map", 0, 10, {}, {{disk_line(sda, 0), false}, {disk_line(sda, 9000), false}}, {}},
        {"period 0 with growth",
         1000,
         0,
         {"sda"},
         {{disk_line(sda, 10), false}, {disk_line(sda, 11), true}},
         {{"sda", {11}}}},
        {"period 0 without growth",
         0,
         0,
         {"sda"},
         {{disk_line(sda, 10), false}, {disk_line(sda, 10), false}},
         {{"sda", {10}}}},
        {"line of twelve fields stores nothing",
         0,
         10,
         {"sda"},
         {{"   8 0 sda 1 2 3 4 5 6 7 8 9\n", false}, {"8 0 sda 1 2 3 4 5 6 7 8 9\n", false}},
         {{"sda", {}}}},
        {"line of exactly thirteen fields",
         0,
         10,
         {"sda"},
         {{"8 0 sda 1 2 3 4 5 6 7 8 9 77\n", false}},
         {{"sda", {77}}}},
        {"blank lines and a last line without newline",
         0,
         10,
         {"sda"},
         {{"\n  \n8 0 sda 1 2 3 4 5 6 7 8 9 77", false}},
         {{"sda", {77}}}},
        {"a long line is one line, whatever its tail looks like",
         0,
         10,
         {"sda", "sdb"},
         {{"8 0 sda 1 2 3 4 5 6 7 8 9 77" + std::string(1000, ' ') +
               "8 0 sdb 1 2 3 4 5 6 7 8 9 88\n",
           false}},
         {{"sda", {77}}, {"sdb", {}}}},
    };
    for (const MonitorCase& c : cases) {
        SCOPED_TRACE(c.name);
        edit_settings().disks.clear();
        for (const std::string& name : c.listed) {
            edit_settings().disks.emplace(name);
            disk_samples()[name] = Disk{};
        }
        edit_settings().disk_usage_threshold = c.threshold;
        edit_settings().busy_check_period = c.period;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            EXPECT_EQ(disk_is_busy_text(c.steps[i].text), c.steps[i].busy) << "call " << i + 1;
        }
        check_disks(c);
    }
}

TEST(DiskMonitor, ReadsTheFileAndResetsTheTimer) {
    TempDir dir;
    fake_time::install(1000.0);
    IdleTimer idle_since = idle_timer_at(5.0);
    edit_settings().disks.emplace("sda");
    disk_samples()["sda"] = Disk{1000, true};

    run_round(registered<DiskCheck>(), idle_since);  // no file
    EXPECT_EQ(disk_samples()["sda"].last_io_time_ms, 1000u);
    EXPECT_TRUE(disk_samples()["sda"].has_sample);
    EXPECT_EQ(timespec_to_double(idle_since), 5.0);
    EXPECT_EQ(idle_since.reason, REASON_PROGRAM_START);

    system_paths.diskstats = dir.write("diskstats", disk_line("sdb", 0) + disk_line("sda", 1400));
    run_round(registered<DiskCheck>(), idle_since);  // 4%
    EXPECT_EQ(disk_samples()["sda"].last_io_time_ms, 1400u);
    EXPECT_EQ(timespec_to_double(idle_since), 5.0);
    EXPECT_EQ(idle_since.reason, REASON_PROGRAM_START);

    fake_time::set(1010.25);
    dir.write("diskstats", disk_line("sdb", 0) + disk_line("sda", 2000));  // 6%
    run_round(registered<DiskCheck>(), idle_since);
    EXPECT_EQ(disk_samples()["sda"].last_io_time_ms, 2000u);
    EXPECT_EQ(timespec_to_double(idle_since), 1010.25);
    EXPECT_EQ(idle_since.reason, REASON_DISK_BANDWIDTH);
}

// A rate is taken over the whole seconds since the previous sample on the
// daemon's clock, but never over less than the check period: a round on time
// (or less than a second late) divides by the period exactly, a late one by
// the time that passed.
struct RateCase {
    const char* name;
    double seconds;   // from the first sample to the second
    uint64_t growth;  // of the disk's I/O milliseconds, or of the bytes received
    bool busy;
};

TEST(DiskMonitor, UsageOverTheTimeSinceThePreviousSample) {
    const RateCase cases[] = {
        {"on time, 5000 ms of 10 s is exactly 50%", 10.0, 5000, false},
        {"on time, 5001 ms", 10.0, 5001, true},
        {"0.9 s late still divides by the period", 10.9, 5001, true},
        {"2 s late divides by 12", 12.0, 5010, false},
        {"2.9 s late, 6001 ms of 12 s", 12.9, 6001, true},
        {"a sample sooner than the period divides by the period", 3.0, 5001, true},
        {"a round after a long pause", 30.0, 14000, false},
    };
    for (const RateCase& c : cases) {
        SCOPED_TRACE(c.name);
        fake_time::install(1000.0);
        edit_settings().disks = {"sda"};
        disk_samples() = {{"sda", Disk{}}};
        edit_settings().disk_usage_threshold = 50;
        edit_settings().busy_check_period = 10;
        EXPECT_FALSE(disk_is_busy_text(disk_line("sda", 100)));
        fake_time::advance(c.seconds);
        EXPECT_EQ(disk_is_busy_text(disk_line("sda", 100 + c.growth)), c.busy);
    }
}

TEST(DiskMonitor, SamplesStartAfreshWhenRestarted) {
    fake_time::install(1000.0);
    edit_settings().disks = {"sda", "sdb"};
    disk_samples() = {{"sda", Disk{}}, {"sdb", Disk{}}};
    edit_settings().disk_usage_threshold = 5;
    edit_settings().busy_check_period = 10;
    EXPECT_FALSE(disk_is_busy_text(disk_line("sda", 0) + disk_line("sdb", 0)));
    restart_disk_samples();
    EXPECT_FALSE(disk_samples()["sda"].has_sample);
    EXPECT_FALSE(disk_samples()["sdb"].has_sample);
    fake_time::advance(10.0);
    EXPECT_FALSE(disk_is_busy_text(disk_line("sda", 9000) + disk_line("sdb", 9000)))
        << "only stores the first sample again";
    fake_time::advance(10.0);
    EXPECT_TRUE(disk_is_busy_text(disk_line("sda", 18000) + disk_line("sdb", 9000)));
}

// ---- Network ----

const std::string net_header =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
    "drop fifo colls carrier compressed\n";

std::string net_line(const std::string& name, unsigned long long rx, unsigned long long tx) {
    // Received bytes are the first number after the name and sent bytes the ninth. The seven
    // numbers between them are fixed filler.
    return "  " + name + ": " + std::to_string(rx) + "    9870    0    0    0     0          0" +
           "         0 " + std::to_string(tx) + "    6042    0    0    0     0       0" +
           "          0\n";
}

void check_interfaces(const MonitorCase& c) {
    ASSERT_EQ(edit_settings().interfaces.size(), c.after.size())
        << "records are never added or removed";
    for (const auto& [name, expected] : c.after) {
        SCOPED_TRACE(name);
        ASSERT_EQ(edit_settings().interfaces.count(name), 1u);
        const Interface& interface = interface_samples().at(name);
        EXPECT_EQ(interface.has_sample, expected.first.has_value());
        EXPECT_EQ(interface.last_rx_bytes, expected.first.value_or(0));
        EXPECT_EQ(interface.last_tx_bytes, expected.second.value_or(0));
    }
}

TEST(NetMonitor, Verdicts) {
    const std::string h = net_header, eth0 = "eth0", eth1 = "eth1";
    const MonitorCase cases[] = {
        {"first sighting stores only",
         0,
         10,
         {"eth0"},
         {{h + net_line(eth0, 5, 6), false}},
         {{"eth0", {5, 6}}}},
        {"receive exactly ten times the threshold",
         1000000,
         10,
         {"eth0"},
         {{h + net_line(eth0, 1000, 0), false}, {h + net_line(eth0, 10001000, 0), false}},
         {{"eth0", {10001000, 0}}}},
        {"receive one byte more",
         1000000,
         10,
         {"eth0"},
         {{h + net_line(eth0, 1000, 0), false}, {h + net_line(eth0, 10001001, 0), true}},
         {{"eth0", {10001001, 0}}}},
        {"transmit only",
         1000000,
         10,
         {"eth0"},
         {{h + net_line(eth0, 1000, 1000), false}, {h + net_line(eth0, 1000, 10001001), true}},
         {{"eth0", {1000, 10001001}}}},
        {"transmit exactly ten times the threshold",
         1000000,
         10,
         {"eth0"},
         {{h + net_line(eth0, 1000, 1000), false}, {h + net_line(eth0, 1000, 10001000), false}},
         {{"eth0", {1000, 10001000}}}},
        // A counter that went down was reset (the interface made again, its
        // driver reloaded): the call stores a fresh first sample, the next one
        // compares with it.
        {"falling receive counter",
         1000000,
         10,
         {"eth0"},
         {{h + net_line(eth0, 5000, 5000), false},
          {h + net_line(eth0, 4000, 20000000), false},
          {h + net_line(eth0, 10004001, 20000000), true}},
         {{"eth0", {10004001, 20000000}}}},
        {"falling transmit counter",
         1000000,
         10,
         {"eth0"},
         {{h + net_line(eth0, 5000, 5000), false},
          {h + net_line(eth0, 90000000, 4999), false},
          {h + net_line(eth0, 90000000, 10004999), false},
          {h + net_line(eth0, 90000000, 20005000), true}},
         {{"eth0", {90000000, 20005000}}}},
        {"unchanged at threshold 0",
         0,
         10,
         {"eth0"},
         {{h + net_line(eth0, 5, 6), false}, {h + net_line(eth0, 5, 6), false}},
         {{"eth0", {5, 6}}}},
        {"first of two interfaces busy, second still stored",
         1000,
         10,
         {"eth0", "eth1"},
         {{h + net_line(eth0, 0, 0) + net_line(eth1, 0, 0), false},
          {h + net_line(eth0, 20000, 0) + net_line(eth1, 70, 80), true}},
         {{"eth0", {20000, 0}}, {"eth1", {70, 80}}}},
        {"busy interface after a quiet one",
         1000,
         10,
         {"eth0", "eth1"},
         {{h + net_line(eth0, 0, 0) + net_line(eth1, 0, 0), false},
          {h + net_line(eth0, 1, 1) + net_line(eth1, 0, 20000), true}},
         {{"eth0", {1, 1}}, {"eth1", {0, 20000}}}},
        {"unlisted interface and absent listed one",
         0,
         10,
         {"eth1"},
         {{h + net_line(eth0, 0, 0), false}, {h + net_line(eth0, 90000, 90000), false}},
         {{"eth1", {}}}},
        {"name and counter run together",
         0,
         10,
         {"eth0"},
         {{h + "  eth0:123 0 0 0 0 0 0 0 456 0 0 0 0 0 0 0\n", false},
          {h + "  eth0:9123 0 0 0 0 0 0 0 9456 0 0 0 0 0 0 0\n", false}},
         {{"eth0", {}}}},
        {"empty map",
         0,
         10,
         {},
         {{h + net_line(eth0, 0, 0), false}, {h + net_line(eth0, 9, 9), false}},
         {}},
        {"period 0 with growth",
         1000000,
         0,
         {"eth0"},
         {{h + net_line(eth0, 10, 10), false}, {h + net_line(eth0, 10, 11), true}},
         {{"eth0", {10, 11}}}},
        {"period 0 without growth",
         0,
         0,
         {"eth0"},
         {{h + net_line(eth0, 10, 10), false}, {h + net_line(eth0, 10, 10), false}},
         {{"eth0", {10, 10}}}},
        {"fewer than nine numbers",
         0,
         10,
         {"eth0"},
         {{h + "  eth0: 1 2 3 4 5 6 7 8\n", false}, {h + "  eth0: 9 9 9 9 9 9 9 9\n", false}},
         {{"eth0", {}}}},
        {"exactly nine numbers",
         0,
         10,
         {"eth0"},
         {{h + "  eth0: 1 2 3 4 5 6 7 8 9\n", false}},
         {{"eth0", {1, 9}}}},
        {"the two header lines are never read",
         0,
         10,
         {"eth0"},
         {{net_line(eth0, 1, 1) + net_line(eth0, 2, 2), false}},
         {{"eth0", {}}}},
        {"a long line is one line, whatever its tail looks like",
         0,
         10,
         {"eth0", "eth1"},
         {{h + "  eth0: 1 2 3 4 5 6 7 8 9" + std::string(1000, ' ') + "eth1: 1 2 3 4 5 6 7 8 9\n",
           false}},
         {{"eth0", {1, 9}}, {"eth1", {}}}},
    };
    for (const MonitorCase& c : cases) {
        SCOPED_TRACE(c.name);
        edit_settings().interfaces.clear();
        for (const std::string& name : c.listed) {
            edit_settings().interfaces.emplace(name);
            interface_samples()[name] = Interface{};
        }
        edit_settings().net_usage_threshold = c.threshold;
        edit_settings().busy_check_period = c.period;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            EXPECT_EQ(net_is_busy_text(c.steps[i].text), c.steps[i].busy) << "call " << i + 1;
        }
        check_interfaces(c);
    }
}

TEST(NetMonitor, ReadsTheFileAndResetsTheTimer) {
    TempDir dir;
    fake_time::install(1000.0);
    IdleTimer idle_since = idle_timer_at(5.0);
    edit_settings().interfaces.emplace("eth0");
    interface_samples()["eth0"] = Interface{1000, 1000, true};
    edit_settings().net_usage_threshold = 100;

    run_round(registered<NetCheck>(), idle_since);  // no file
    EXPECT_EQ(interface_samples()["eth0"].last_rx_bytes, 1000u);
    EXPECT_EQ(timespec_to_double(idle_since), 5.0);
    EXPECT_EQ(idle_since.reason, REASON_PROGRAM_START);

    system_paths.net_dev =
        dir.write("dev", net_header + net_line("lo", 0, 0) + net_line("eth0", 2000, 1000));
    run_round(registered<NetCheck>(), idle_since);  // exactly 100 bytes per second
    EXPECT_EQ(interface_samples()["eth0"].last_rx_bytes, 2000u);
    EXPECT_EQ(timespec_to_double(idle_since), 5.0);
    EXPECT_EQ(idle_since.reason, REASON_PROGRAM_START);

    fake_time::set(1010.5);
    dir.write("dev", net_header + net_line("lo", 0, 0) + net_line("eth0", 2000, 2001));
    run_round(registered<NetCheck>(), idle_since);
    EXPECT_EQ(interface_samples()["eth0"].last_tx_bytes, 2001u);
    EXPECT_EQ(timespec_to_double(idle_since), 1010.5);
    EXPECT_EQ(idle_since.reason, REASON_NET_BANDWIDTH);
}

TEST(NetMonitor, RateOverTheTimeSinceThePreviousSample) {
    const RateCase cases[] = {
        {"on time, exactly the threshold", 10.0, 10000, false},
        {"on time, one byte more", 10.0, 10001, true},
        {"0.9 s late still divides by the period", 10.9, 10001, true},
        {"twice the period", 20.0, 15000, false},
        {"twice the period, above", 20.5, 20001, true},
        {"a sample sooner than the period divides by the period", 1.0, 10001, true},
    };
    for (const RateCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool receive : {true, false}) {
            fake_time::install(1000.0);
            edit_settings().interfaces = {"eth0"};
            interface_samples() = {{"eth0", Interface{}}};
            edit_settings().net_usage_threshold = 1000;
            edit_settings().busy_check_period = 10;
            EXPECT_FALSE(net_is_busy_text(net_header + net_line("eth0", 100, 100)));
            fake_time::advance(c.seconds);
            const uint64_t rx = receive ? 100 + c.growth : 100, tx = receive ? 100 : 100 + c.growth;
            EXPECT_EQ(net_is_busy_text(net_header + net_line("eth0", rx, tx)), c.busy) << receive;
        }
    }
}

TEST(NetMonitor, SamplesStartAfreshWhenRestarted) {
    fake_time::install(1000.0);
    edit_settings().interfaces = {"eth0"};
    interface_samples() = {{"eth0", Interface{}}};
    edit_settings().net_usage_threshold = 1000;
    edit_settings().busy_check_period = 10;
    EXPECT_FALSE(net_is_busy_text(net_header + net_line("eth0", 0, 0)));
    restart_net_samples();
    EXPECT_FALSE(interface_samples()["eth0"].has_sample);
    fake_time::advance(10.0);
    EXPECT_FALSE(net_is_busy_text(net_header + net_line("eth0", 90000, 0)));
    fake_time::advance(10.0);
    EXPECT_TRUE(net_is_busy_text(net_header + net_line("eth0", 180000, 0)));
}

}  // namespace
