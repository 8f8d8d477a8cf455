// The signal record: the handlers note each signal, and the dispatcher does
// its work at a safe point.
#pragma once

// Installs the handlers for SIGINT, SIGTERM, SIGUSR1, SIGUSR2 and SIGHUP,
// without automatic restart of interrupted calls, and ignores SIGPIPE. The
// handlers only record the signal, where the waits of base/clock see it;
// handle_pending_signals does the work. On a failure it writes "Could not
// attach SIGxxx handler" to standard error and returns false.
bool install_signal_handlers();

// Puts the default dispositions back and forgets recorded signals. For tests.
void reset_signal_handlers();

// The dispatcher: does the work of every signal recorded since the last call,
// in the order they arrived: SIGUSR1 close_log, SIGUSR2 open_log, SIGHUP both,
// one after the other, and asks for a reload of the configuration (see
// take_reload_request), and SIGINT and SIGTERM ask the daemon to stop (see
// stop_requested); nothing after a stop is acted on, and the stop stays
// pending for every wait. Only the main loop and start-up call it, after a
// wait or a step that a signal cut short. Returns true when it handled a
// signal.
bool handle_pending_signals();

// Whether a SIGINT or SIGTERM has been handled: the daemon is to return to
// main, which runs clean_exit.
bool stop_requested();

// Whether a SIGHUP has asked for the configuration to be read again since the
// last call; the main loop asks between passes.
bool take_reload_request();

// Runs `step` (which returns true when it finished and false when a pending
// signal cut it short) until it finishes, doing the signals' work each time
// it is cut short. Returns false, with the step unfinished, when a stop was
// asked for.
template <typename Step>
bool run_through_signals(Step&& step) {
    while (!step()) {
        handle_pending_signals();
        if (stop_requested()) {
            return false;
        }
    }
    return true;
}
