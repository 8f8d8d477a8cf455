// Messages to the service manager over its notification socket: readiness,
// a one-line status, the stop, and the watchdog's keep-alive. systemd names
// the socket in NOTIFY_SOCKET (a path, or "@" and a name in the abstract
// namespace) and the watchdog's interval in WATCHDOG_USEC; without them
// nothing is sent.
#pragma once

#include <ctime>
#include <string>

// Takes the socket and the watchdog's interval from the environment, once at
// start-up, and removes the three variables from it, so that no child process
// (the user check's shell) speaks for the daemon.
void read_notify_environment();
extern std::string notify_socket;  // the socket's name, empty for none
extern double watchdog_seconds;    // the watchdog's interval, 0 for none

// Sends `assignments` ("READY=1", "STATUS=...", newline-separated) as one
// datagram, without waiting. False when there is no socket or the send failed;
// nobody is told, since there is nobody to tell.
bool notify_service_manager(const std::string& assignments);

// Sends "WATCHDOG=1" when the service manager asked for keep-alives
// (WATCHDOG_USEC, and WATCHDOG_PID, when set, is this process) and a quarter
// of its interval has passed on the daemon's clock since the last one.
void notify_watchdog();

// When notify_watchdog next sends a keep-alive, on get_time's clock: false when
// there is no watchdog. The one wait (wait_until) does not last beyond it,
// unless its own deadline comes no more than keep_alive_join_seconds (and an
// eighth of the interval) later: then the keep-alive waits for it.
bool next_watchdog_time(timespec& due);
inline constexpr double keep_alive_join_seconds = 1.0;

// Makes every wait (wait_until) send the watchdog's keep-alives as they fall
// due; done once at start-up.
void keep_watchdog_during_waits();

// No socket, no watchdog, no keep-alive sent. For tests.
void reset_notify();
