// The daemon's one connection to the system D-Bus, shared by every question it
// asks there (logind's inhibitors and sessions). It is opened on the first
// question, kept open between rounds, and dropped after a failure, so that the
// next question opens a new one. Each question is bounded by a deadline and
// waits in the daemon's one wait, which a pending signal ends.
#pragma once

#include <cstddef>
#include <ctime>
#include <functional>
#include <vector>

#ifdef IDLEWARDEN_HAVE_SD_BUS
inline constexpr bool have_dbus_support = true;
#else
inline constexpr bool have_dbus_support = false;
#endif

struct sd_bus;
struct sd_bus_message;

// A method to call: on `path` of `destination`, `interface`.`member`.
struct BusMethod {
    const char* destination;
    const char* path;
    const char* interface;
    const char* member;
};

// Adds a call's arguments to the message; reads a reply. Both return 0 or
// more, or a negative errno value.
using BusAppend = std::function<int(sd_bus_message* call)>;
using BusRead = std::function<int(sd_bus_message* reply)>;

// Calls `method` with the arguments `append` adds (none when it is empty),
// waits for the reply until `deadline` (on get_time's clock, opening the
// connection included) and hands it to `read`. Returns 0, or a negative errno
// value: the error that the reply carries, what `read` returned, -ETIMEDOUT,
// -EINTR when a pending signal cut the wait short (ask again once its work is
// done), -ENOTSUP without D-Bus support. A connection that closed, or that
// brought no answer in time, is dropped, so that the next question opens a
// new one; an error reply, a reply that `read` refuses, or a wait that a
// signal cut short leaves it.
int system_bus_call(const BusMethod& method, const timespec& deadline, const BusAppend& append,
                    const BusRead& read);

// One of several questions asked at once: its call, and after the wait its
// `result`, 0 or a negative errno (the error its reply carries, or what
// `read` returned).
struct BusQuestion {
    BusMethod method;
    BusAppend append;
    BusRead read;
    int result = 0;
};

// Sends the questions on the one connection, so that one wait serves them
// all (at most 64 of them waiting for their replies at a time, the bus
// allowing a connection 128), and waits for the replies until `deadline`; then hands each reply
// that is no error to its question's `read`, in the questions' order. Returns
// 0 when every question was answered (each `result` says how), or a negative
// errno for all of them as system_bus_call does, and the connection is
// dropped or kept as there.
int system_bus_ask(std::vector<BusQuestion>& questions, const timespec& deadline);

// As system_bus_ask, for a long list of questions: at most `max_in_flight` of
// them are sent and not yet answered at any time, since the bus lets a
// connection wait for only so many replies.
int system_bus_ask_paced(std::vector<BusQuestion>& questions, const timespec& deadline,
                         std::size_t max_in_flight);

// Sends the questions now and does not wait for their answers (their `read`
// is not used). The replies are kept on the connection, where they come in
// without waking the daemon, for the next system_bus_ask of the same methods
// with the same arguments, in the same order, within `max_age` seconds (on
// get_time's clock, which counts a sleep of the machine): that one takes them
// instead of asking anew, and waits only for those still to come. One batch
// is kept at a time: a newer one replaces it, and a batch too old when asked,
// or the drop of its connection, ends it. Nothing is kept when the questions
// cannot be sent; the next ask then asks anew.
void system_bus_ask_ahead(const std::vector<BusQuestion>& questions, double max_age);

// Ends the batch asked ahead, if any, so that the next question is asked anew.
void system_bus_drop_ahead();

// Whether a batch asked ahead is kept now.
bool system_bus_ahead_kept();

// How a connection is opened: by default sd_bus_open_system, which
// DBUS_SYSTEM_BUS_ADDRESS may point elsewhere. Tests count and redirect it.
using SystemBusOpener = int (*)(sd_bus** bus);
extern SystemBusOpener system_bus_opener;

// Whether a connection is kept open now.
bool system_bus_open();

// Drops the connection (the next question opens a new one) and puts the
// default opener back.
void reset_system_bus();
