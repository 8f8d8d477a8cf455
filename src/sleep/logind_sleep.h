// Sleeping through the service manager (SLEEP_METHOD=logind): systemd-logind
// is asked to suspend or hibernate, so that the system's sleep hooks run
// (/usr/lib/systemd/system-sleep), delay inhibitors get their time and
// sleep.conf is honoured. logind signals PrepareForSleep(true) before the
// sleep and PrepareForSleep(false) after the wake-up.
#pragma once

#include <string>

// The logind method for a state word: "Hibernate" for disk, "Suspend" for the
// others (sleep.conf's SuspendState= picks mem, standby or freeze).
std::string logind_sleep_method(const std::string& word);

// How long the machine may be awake between the request and logind's
// PrepareForSleep(false): the time the sleep itself lasts does not count.
inline constexpr double logind_sleep_timeout_seconds = 120.0;

// Where the request goes: logind on the system bus, or a test's stand-in.
class LogindSleeper {
  public:
    virtual ~LogindSleeper() = default;
    // Calls `method` (without interactive authorisation) and returns once
    // the machine is back: 0, or an errno value when logind refused, could
    // not be asked, or did not say within the time limit that it was back.
    virtual int sleep(const std::string& method, std::string& error_text) = 0;
};
extern LogindSleeper* logind_sleeper;
LogindSleeper& system_bus_logind_sleeper();
void reset_logind_sleep();

// Sleeps in the state `word` through logind: 0 once back, otherwise the
// errno value, with `error_text` saying why ("Access denied", the bus
// error's message).
int logind_sleep(const std::string& word, std::string& error_text);
