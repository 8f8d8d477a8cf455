// The kernel and system files the daemon reads and writes, gathered so that
// the unit tests can point every one of them at a fixture, or at a path that
// does not exist. No option, key or variable changes them in the daemon.
#pragma once

#include <string>

struct SystemPaths {
    std::string power_state = "/sys/power/state";  // lists sleep states; a word written here sleeps
    std::string proc_stat = "/proc/stat";          // aggregate CPU counters
    std::string diskstats = "/proc/diskstats";     // per-device I/O counters
    std::string net_dev = "/proc/net/dev";         // per-interface byte counters
    std::string net_snmp = "/proc/net/snmp";       // the network namespace's TCP counters
    std::string proc_locks = "/proc/locks";        // the file locks held, for --status
    // the real-time clock's wake alarm, seconds since the epoch
    std::string rtc_wakealarm = "/sys/class/rtc/rtc0/wakealarm";
    // wake-up events so far, written back before a sleep
    std::string wakeup_count = "/sys/power/wakeup_count";
    // the network interfaces, each with carrier and device/power/wakeup
    std::string net_class = "/sys/class/net";
    // the wake-up sources, a directory each with name, event_count and device
    std::string wakeup_sources = "/sys/class/wakeup";
    // the interrupt that woke the machine, after a wake-up by one
    std::string pm_wakeup_irq = "/sys/power/pm_wakeup_irq";
    // the logins that login, sshd and the terminal emulators record
    std::string utmp = "/var/run/utmp";
    // the device nodes, for a terminal's last input (pts/3, tty2 below it)
    std::string dev = "/dev";
    // the processes, for a session's terminal
    std::string proc = "/proc";
};

extern SystemPaths system_paths;
