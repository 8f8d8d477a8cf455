// Stand-ins for the sources the daemon asks over the system bus (logind's
// sessions and inhibitors, systemd's timers): one template holds what they
// share, and each source's stand-in only fits it to its interface.
#pragma once

#include <functional>
#include <vector>

#include "checks/inhibitor_check.h"
#include "checks/logind_sessions.h"
#include "sleep/wake_timers.h"

// What a source answers: `list` every time, or, while `error` is not 0, a
// failure with that errno value and an empty answer. `questions` counts the
// questions asked; `on_question`, when set, runs as each one is asked (the
// fake clock moved on, as by a slow answer, or an event noted in order).
template <typename Answer>
class FakeSource {
  public:
    Answer list{};
    int error = 0;
    int questions = 0;
    std::function<void()> on_question;

  protected:
    // One question: `out` is emptied first, as the real sources do.
    bool give(Answer& out, int& error_out) {
        ++questions;
        if (on_question) {
            on_question();
        }
        out = Answer{};
        if (error != 0) {
            error_out = error;
            return false;
        }
        out = list;
        return true;
    }
};

class FakeInhibitors : public InhibitorSource, public FakeSource<std::vector<Inhibitor>> {
  public:
    bool list_inhibitors(std::vector<Inhibitor>& out, int& error_out) override {
        return give(out, error_out);
    }
};

class FakeSessions : public SessionSource, public FakeSource<std::vector<Session>> {
  public:
    bool list_sessions(std::vector<Session>& out, int& error_out) override {
        return give(out, error_out);
    }
};

// The timers in `list`, and systemd's queue in `jobs`, given with them.
class FakeTimers : public TimerSource, public FakeSource<std::vector<TimerUnit>> {
  public:
    bool list_timers(std::vector<TimerUnit>& out, std::vector<SystemdJob>& jobs_out,
                     int& error_out) override {
        jobs_out.clear();
        if (!give(out, error_out)) {
            return false;
        }
        jobs_out = jobs;
        return true;
    }
    std::vector<SystemdJob> jobs;
};
