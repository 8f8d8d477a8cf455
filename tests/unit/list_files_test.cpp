#include "config/list_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/paths.h"
#include "base/warnings.h"
#include "fixtures.h"
#include "unusable_files.h"
#include "config/settings.h"
#include "fixtures.h"

namespace {

using Ports = std::vector<uint16_t>;

std::vector<std::string> names(const NameSet& list) {
    return {list.begin(), list.end()};
}

TEST(PortsFile, Lines) {
    struct PortsCase {
        const char* name;
        std::string text;
        Ports expected;
    };
    const PortsCase cases[] = {
        {"numbers, notes, comments, empty and indented lines",
         "22\n80 word\n# 8080\n\n  443\n",
         {22, 80, 443}},
        {"range", "65535\n65536\n0\n", {65535, 0}},
        {"a sign makes no port", "-1\n-0\n+22\n-65535\n-65536\n-22\n53\n", {53}},
        {"sign without digits", "+ 22\n- 1\n-\n+\n53\n", {53}},
        {"letters after the number", "8080abc\n", {8080}},
        {"no hexadecimal", "0x1F\n", {0}},
        {"only the first number of a line", "22 23\n24,25\n22 ssh\n", {22, 24, 22}},
        {"line that does not begin with a number", "port 22\n#22\nx\n", {}},
        {"tabs and blank lines before a number", "\t\t53 dns\n \n\t\n 7\n", {53, 7}},
        {"huge number", "123456789012345678901234567890\n22\n", {22}},
        {"duplicates kept", "22\n443\n22\n", {22, 443, 22}},
        {"no final newline", "22\n443", {22, 443}},
        {"LF", "22\n80 http\n#c 9\n443\n", {22, 80, 443}},
        {"CRLF", "22\r\n80 http\r\n#c 9\r\n443\r\n", {22, 80, 443}},
        {"bare CR", "22\r80 http\r#c 9\r443\r", {22, 80, 443}},
        {"empty", "", {}},
        {"white space only", "  \n\t\r\n", {}},
    };
    TempDir dir;
    for (const PortsCase& c : cases) {
        SCOPED_TRACE(c.name);
        Ports parsed;
        parse_ports_text(c.text, parsed);
        EXPECT_EQ(parsed, c.expected);

        edit_settings().ports.clear();
        process_ports_file(edit_settings(), dir.write("ports", c.text));
        EXPECT_EQ(edit_settings().ports, c.expected);
    }
}

TEST(PortsFile, AppendsToTheListAndMissingFileAddsNothing) {
    TempDir dir;
    edit_settings().ports = {7};
    process_ports_file(edit_settings(), dir.file("absent"));
    EXPECT_EQ(edit_settings().ports, Ports{7});
    process_ports_file(edit_settings(), dir.write("ports", "22\n"));
    EXPECT_EQ(edit_settings().ports, (Ports{7, 22}));
}

// Leaves the process its capabilities but none in effect, so that root, too,
// is bound by the permission bits.
bool drop_effective_capabilities() {
    // Version 3 of the interface holds 64-bit capability sets as two 32-bit halves, hence the
    // array of two. Pid 0 means the calling thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    // Only the effective sets are cleared. The permitted and inheritable sets go back as capget
    // filled them in, since capset writes all three.
    data[0].effective = data[1].effective = 0;
    return syscall(SYS_capset, &header, data) == 0;
}

// The file is read although the daemon may not write it. Root may open any
// file for writing, so the reading runs in a child without effective
// capabilities, which first makes sure that it really cannot write the file.
TEST(PortsFile, ReadOnlyFileIsRead) {
    TempDir dir;
    const std::string path = dir.write("ports", "22\n443 https\n");
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!drop_effective_capabilities()) {
            _exit(2);
        }
        const int fd = open(path.c_str(), O_RDWR);
        if (fd >= 0 || errno != EACCES) {
            _exit(3);  // the file is writable here, so this child proves nothing
        }
        edit_settings().ports.clear();
        process_ports_file(edit_settings(), path);
        _exit(edit_settings().ports == Ports{22, 443} ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "1: wrong list, 2: could not drop capabilities, 3: writable";
}

TEST(NamesFile, Words) {
    struct NamesCase {
        const char* name;
        std::string text;
        std::vector<std::string> expected;  // in map order
    };
    const NamesCase cases[] = {
        {"several names on a line", "eth0 wlan0\nlo\n", {"eth0", "lo", "wlan0"}},
        {"duplicates give one entry", "eth0\neth0 eth0\n", {"eth0"}},
        {"no comments", "# eth1\n", {"#", "eth1"}},
        {"ordered by bytes, case kept", "sda10 sda1 sda Sda\n", {"Sda", "sda", "sda1", "sda10"}},
        {"LF", "eth0\nwlan0\n", {"eth0", "wlan0"}},
        {"CRLF", "eth0\r\nwlan0\r\n", {"eth0", "wlan0"}},
        {"bare CR", "eth0\rwlan0\r", {"eth0", "wlan0"}},
        {"tabs and no final newline", "\teth0\t\twlan0", {"eth0", "wlan0"}},
        {"empty", "", {}},
        {"white space only", " \n\t\r\n  ", {}},
    };
    TempDir dir;
    for (const NamesCase& c : cases) {
        SCOPED_TRACE(c.name);
        NameSet parsed;
        parse_names_text(c.text, parsed);
        EXPECT_EQ(names(parsed), c.expected);

        edit_settings().interfaces.clear();
        edit_settings().disks.clear();
        process_interfaces_file(edit_settings(), dir.write("interfaces", c.text));
        process_disks_file(edit_settings(), dir.write("disks", c.text));
        EXPECT_EQ(names(edit_settings().interfaces), c.expected);
        EXPECT_EQ(names(edit_settings().disks), c.expected);
    }
}

TEST(NamesFile, NameSeenAgainIsListedOnce) {
    edit_settings().interfaces = {"eth0", "lo"};
    parse_names_text("eth0 wlan0 eth0", edit_settings().interfaces);
    EXPECT_EQ(names(edit_settings().interfaces), (std::vector<std::string>{"eth0", "lo", "wlan0"}));
}

TEST(NamesFile, MissingFileLeavesTheListAlone) {
    TempDir dir;
    edit_settings().interfaces = {"eth0"};
    edit_settings().disks = {"sda"};
    process_interfaces_file(edit_settings(), dir.file("absent"));
    process_disks_file(edit_settings(), dir.file("absent"));
    EXPECT_EQ(names(edit_settings().interfaces), std::vector<std::string>{"eth0"});
    EXPECT_EQ(names(edit_settings().disks), std::vector<std::string>{"sda"});
}

using Warnings = std::vector<std::string>;
// Expected whenever the list ends up empty, after the warnings about single lines.
const std::string no_ports = "No important ports: network traffic never resets the idle timer";

// "F" in an expected warning stands for the file's path.
TEST(PortsFile, Warnings) {
    struct WarningCase {
        const char* name;
        std::string text;
        Warnings expected;
    };
    const WarningCase cases[] = {
        {"clean", "22\n# note\n\n80 http\n", {}},
        {"out of range, as written",
         "65536\n22\n  99999999999999999999999 x\n",
         {"F:1: port 65536 is out of range", "F:3: port 99999999999999999999999 is out of range"}},
        {"signs",
         "-22\n+22 ssh\n  -70000 x\n- 1\n+\n53\n",
         {"F:1: '-22' is not a port", "F:2: '+22' is not a port", "F:3: '-70000' is not a port",
          "F:4: '-' is not a port", "F:5: '+' is not a port"}},
        {"service names",
         "ssh\nssh  (my SSH port)\n\thttps,http\n# ssh\n  # 80\n22 ssh\nport 80\n(22)\n",
         {"F:1: 'ssh' is not a port", "F:2: 'ssh' is not a port", "F:3: 'https,http' is not a port",
          "F:7: 'port' is not a port", "F:8: '(22)' is not a port"}},
        {"a name is quoted as the other values are",
         "s\x1bsh\r\n",
         {"F:1: 's\\x1bsh' is not a port", no_ports}},
        {"ports after a comma",
         "22,445,139 smb\n80, 443\n8080,\n53 dns, udp\n70000,22\n",
         {"F:1: only the first port of '22,445,139' is read; put one port on each line",
          "F:2: only the first port of '80,' is read; put one port on each line",
          "F:3: only the first port of '8080,' is read; put one port on each line",
          "F:5: port 70000 is out of range"}},
        {"blank lines count", "\n\n \n65536\n22\n", {"F:4: port 65536 is out of range"}},
        {"CRLF",
         "22\r\n\r\n65536\r\n70000\r\n",
         {"F:3: port 65536 is out of range", "F:4: port 70000 is out of range"}},
        {"bare CR", "22\r65536\r", {"F:2: port 65536 is out of range"}},
        {"names instead of numbers leave the list empty",
         "ssh\nhttp\n",
         {"F:1: 'ssh' is not a port", "F:2: 'http' is not a port", no_ports}},
        {"nothing in range", "65536\n", {"F:1: port 65536 is out of range", no_ports}},
        {"empty", "", {no_ports}},
        {"cut in a number: what is there is read, and said",
         "22\n44",
         {"F ends without a newline (still being written?)"}},
        {"cut before a line end, and a name in the last line",
         "22\nssh",
         {"F ends without a newline (still being written?)", "F:2: 'ssh' is not a port"}},
        {"a carriage return ends the last line too", "22\r\n445\r", {}},
    };
    TempDir dir;
    const std::string path = dir.file("F");
    for (const WarningCase& c : cases) {
        SCOPED_TRACE(c.name);
        edit_settings().ports.clear();
        take_warnings();
        dir.write("F", c.text);
        process_ports_file(edit_settings(), path);
        Warnings expected;
        for (const std::string& text : c.expected) {
            expected.push_back(text.rfind("F", 0) == 0 ? path + text.substr(1) : text);
        }
        EXPECT_EQ(take_warnings(), expected);
    }

    for (const auto& [file, error] : unusable_files(dir, "ports")) {
        SCOPED_TRACE(file);
        edit_settings().ports.clear();
        process_ports_file(edit_settings(), file);
        EXPECT_EQ(take_warnings(),
                  (Warnings{"Cannot read ports file " + file + ": " + error, no_ports}));
    }
}

// A name in place of a port is a mistake that --check-config counts; a list
// left empty on purpose, for a set-up that watches only the sampled checks,
// is said but no mistake.
TEST(PortsFile, WhatCounts) {
    TempDir dir;
    struct CountCase {
        std::string text;
        std::size_t counted;
    };
    const CountCase cases[] = {
        {"", 0},      {"# only notes\n", 0}, {"22\n", 0},   {"ssh  (my SSH port)\n22\n", 1},
        {"ssh\n", 1}, {"-22\n22\n", 1},      {"22\n44", 1}, {"22", 1},
        {"22\n ", 1}, {"22\r", 0},
    };
    for (const CountCase& c : cases) {
        SCOPED_TRACE(c.text);
        edit_settings().ports.clear();
        reset_warnings();
        process_ports_file(edit_settings(), dir.write("ports", c.text));
        EXPECT_EQ(warning_count(), c.counted);
    }
    take_warnings();
}

// Only an enabled check warns about its list; the names are checked against
// the kernel's list at start-up and kept whether listed or not.
TEST(NamesFile, WarningsWhileTheCheckIsEnabled) {
    TempDir dir;
    system_paths.net_dev = dir.write("net-dev",
                                     "Inter-|   Receive\n face |bytes\n    lo: 1 2 3 4 5 6 7 8 9\n"
                                     "  eth0:123456789 2 3 4 5 6 7 8 9\n");
    system_paths.diskstats = dir.write("diskstats",
                                       "   8       0 sda 1 0 8 0 1 0 8 0 0 0 0 0 0 0 0\n"
                                       " 259       0 nvme0n1 1 0 8 0 1 0 8 0 0 0 0 0 0 0 0\n");
    const std::string ifaces = dir.write("interfaces", "lo eth0 wlan0\r\neth1\r\n");
    const std::string disk_list = dir.write("disks", "sda sdb nvme0n1");
    const std::string empty = dir.write("empty", " \n");
    const std::string absent = dir.file("absent");

    process_interfaces_file(edit_settings(), ifaces);
    process_disks_file(edit_settings(), disk_list);
    process_interfaces_file(edit_settings(), absent);
    process_disks_file(edit_settings(), absent);
    EXPECT_EQ(take_warnings(), Warnings{});

    edit_settings().net_check_enabled = edit_settings().disk_check_enabled = true;
    edit_settings().interfaces.clear();
    edit_settings().disks.clear();
    process_interfaces_file(edit_settings(), ifaces);
    process_disks_file(edit_settings(), disk_list);
    EXPECT_EQ(warning_count(), 1u) << "the cut disks file counts, the names not listed do not";
    EXPECT_EQ(take_warnings(),
              (Warnings{"Interface 'eth1' is not in /proc/net/dev",
                        "Interface 'wlan0' is not in /proc/net/dev",
                        disk_list + " ends without a newline (still being written?)",
                        "Disk 'sdb' is not in /proc/diskstats"}));
    EXPECT_EQ(names(edit_settings().interfaces),
              (std::vector<std::string>{"eth0", "eth1", "lo", "wlan0"}));
    EXPECT_EQ(names(edit_settings().disks), (std::vector<std::string>{"nvme0n1", "sda", "sdb"}));

    edit_settings().interfaces.clear();
    edit_settings().disks.clear();
    process_interfaces_file(edit_settings(), empty);
    process_disks_file(edit_settings(), absent);
    EXPECT_EQ(take_warnings(),
              (Warnings{"No interfaces listed: the network check watches nothing",
                        "Cannot read disks file " + absent + ": No such file or directory",
                        "No disks listed: the disk check watches nothing"}));
}

TEST(KernelNames, NetDevAndDiskstats) {
    // The name is what precedes the colon, without leading blanks. The two header lines and
    // "broken line" have no colon and give nothing, while "veth-a@if2" is kept whole.
    EXPECT_EQ(net_dev_names("Inter-|   Receive\n face |bytes\n    lo: 0 0\n"
                            "  eth0:123456789 0\nveth-a@if2: 0\nbroken line\n"),
              (std::set<std::string, std::less<>>{"eth0", "lo", "veth-a@if2"}));
    // The name is the third column. "sda1" counts although no counters follow it, and "8 2" is
    // skipped because it has no third column.
    EXPECT_EQ(diskstats_names("   8       0 sda 1 2\n   8       1 sda1\n 8 2\n"),
              (std::set<std::string, std::less<>>{"sda", "sda1"}));
}

}  // namespace
