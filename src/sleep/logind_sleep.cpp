#include "sleep/logind_sleep.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/bus_call.h"
#include "base/clock.h"

namespace {

#ifdef IDLEWARDEN_HAVE_SD_BUS

// Seconds on CLOCK_MONOTONIC, which stands still while the machine sleeps.
double awake_seconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return timespec_to_double(now);
}

// PrepareForSleep(b): false means the machine is back.
int on_prepare_for_sleep(sd_bus_message* signal, void* userdata, sd_bus_error*) {
    int going = 0;
    if (sd_bus_message_read(signal, "b", &going) >= 0 && going == 0) {
        *static_cast<bool*>(userdata) = true;
    }
    return 0;
}

class SystemBusLogindSleeper : public LogindSleeper {
  public:
    int sleep(const std::string& method, std::string& error_text) override {
        const double started = awake_seconds();
        bool back = false;
        sd_bus* bus = nullptr;
        sd_bus_slot* match = nullptr;
        sd_bus_message* request = nullptr;
        sd_bus_message* reply = nullptr;
        int r = sd_bus_open_system(&bus);
        // The match is in place before the request, so that no signal is missed.
        if (r >= 0) {
            r = sd_bus_match_signal(bus, &match, "org.freedesktop.login1",
                                    "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                    "PrepareForSleep", on_prepare_for_sleep, &back);
        }
        if (r >= 0) {
            r = sd_bus_message_new_method_call(bus, &request, "org.freedesktop.login1",
                                               "/org/freedesktop/login1",
                                               "org.freedesktop.login1.Manager", method.c_str());
        }
        if (r >= 0) {
            r = sd_bus_message_append(request, "b", 0);  // no interactive authorisation
        }
        if (r >= 0) {
            r = bus_call_until(bus, request, time_after(get_time(), logind_sleep_timeout_seconds),
                               reply);
        }
        // The reply comes once logind has begun; the machine is back when
        // PrepareForSleep(false) arrives. Waited for in slices, so that the
        // limit counts only the time awake.
        while (r >= 0 && !back) {
            r = sd_bus_process(bus, nullptr);
            if (r != 0) {
                continue;
            }
            if (awake_seconds() - started > logind_sleep_timeout_seconds) {
                r = -ETIMEDOUT;
                break;
            }
            const int events = sd_bus_get_events(bus);
            if (events < 0) {
                r = events;
                break;
            }
            if (wait_until(sd_bus_get_fd(bus), time_after(get_time(), 1.0),
                           static_cast<short>(events)) == WaitResult::signal &&
                signal_pending()) {
                r = -EINTR;
            }
        }
        sd_bus_message_unref(reply);
        sd_bus_message_unref(request);
        sd_bus_slot_unref(match);
        if (bus != nullptr) {
            sd_bus_close(bus);
            sd_bus_unref(bus);
        }
        if (r < 0) {
            error_text = strerror(-r);
            return -r;
        }
        return 0;
    }
};

#else

class SystemBusLogindSleeper : public LogindSleeper {
  public:
    int sleep(const std::string&, std::string& error_text) override {
        error_text = strerror(ENOTSUP);
        return ENOTSUP;
    }
};

#endif

}  // namespace

LogindSleeper& system_bus_logind_sleeper() {
    static SystemBusLogindSleeper sleeper;
    return sleeper;
}

LogindSleeper* logind_sleeper = &system_bus_logind_sleeper();

void reset_logind_sleep() {
    logind_sleeper = &system_bus_logind_sleeper();
}

std::string logind_sleep_method(const std::string& word) {
    return word == "disk" ? "Hibernate" : "Suspend";
}

int logind_sleep(const std::string& word, std::string& error_text) {
    return logind_sleeper->sleep(logind_sleep_method(word), error_text);
}
