// idlewarden: puts an idle machine to sleep.
#include <bit>
#include <iostream>

#include "base/log_file.h"
#include "base/signals.h"
#include "base/warnings.h"
#include "cli/check_config.h"
#include "cli/command_line.h"
#include "config/list_files.h"
#include "config/reload.h"
#include "config/settings.h"
#include "daemon/exit.h"
#include "daemon/main_loop.h"
#include "daemon/pid_file.h"
#include "report/journal.h"
#include "report/notify.h"
#include "report/watching.h"
#include "sleep/sleep_states.h"
#include "traffic/LinuxRawSocket.h"
#include "traffic/packet_prefilter.h"
#include "traffic/socket_setup.h"

namespace {

// Start-up does the work of the signals that came during each of its steps;
// true when one of them asked the daemon to stop.
bool stop_during_startup() {
    handle_pending_signals();
    return stop_requested();
}

}  // namespace

// The one way out: every stop, from start-up or from the loop, comes back here
// and leaves through clean_exit; only the early failures return 1 before the
// daemon has anything to clean up.
int main(int argc, char** argv) {
    detect_journal_streams();
    read_notify_environment();
    keep_watchdog_during_waits();
    if (const RunMode mode = requested_run_mode(argc, argv); mode != RunMode::daemon) {
        return run_command_line_mode(mode, argc, argv);
    }
    if (!install_signal_handlers()) {
        return 1;
    }
    // A SIGUSR2 before the settings are read opens the built-in log file.
    name_log(settings().log_filename, settings().daemonize);
    logfile.useLocalTime = 1;
    logfile.autoFlush = true;
    logfile.journalStream = journal_on_stdout ? &std::cout : nullptr;
    logfile.journalCopy = journal_on_stderr ? &std::cerr : journal_on_stdout ? &std::cout : nullptr;
    if (stop_during_startup()) {
        return clean_exit(0);
    }

    const bool sleep_states_read = discover_supported_sleep_states();
    if (stop_during_startup()) {
        return clean_exit(0);
    }

    // Start-up reads the settings into place; later a reload replaces them whole.
    remember_start_settings(argc, argv);
    Settings& start = edit_settings();
    read_settings(start, argc, argv, true);
    name_log(start.log_filename, start.daemonize);
    if (stop_during_startup()) {
        return clean_exit(0);
    }

    process_list_files(start);
    if (stop_during_startup()) {
        return clean_exit(0);
    }

    if (!lock_pid_file()) {
        return 1;
    }
    if (settings().daemonize && !detach()) {
        return 1;
    }
    write_pid_to_file();
    open_log_at_startup(settings().log_filename, settings().daemonize);
    if (stop_during_startup()) {
        return clean_exit(0);
    }

    logfile.write("Service starting");
    if (!check_sleep_states(sleep_states_read)) {
        return clean_exit(1);
    }

    is_big_endian = std::endian::native == std::endian::big;

    LinuxRawSocket socket;
    set_up_packet_socket(socket);
    // The socket's problems are start-up warnings too: on standard error, and
    // in the log after the sleep-state lines.
    log_startup_warnings();
    logfile.write(watching_line(socket.descriptor() >= 0));
    notify_service_manager("READY=1");
    if (stop_during_startup()) {
        return clean_exit(0);
    }

    // A SIGHUP during start-up reopened the log; the settings just read are
    // the ones it would read again.
    take_reload_request();
    main_loop(socket, [&socket] {
        // A socket that could not be opened at start-up has nothing to ready.
        reload_configuration({
            .more_warnings = warn_if_ports_too_long_for_prefilter,
            .restart =
                [&socket](const Settings& before) {
                    restart_checks_after_reload(before);
                    if (socket.descriptor() >= 0) {
                        set_up_packet_socket(socket);
                    }
                },
            .watching = [&socket] { return watching_line(socket.descriptor() >= 0); },
        });
    });
    return clean_exit(0);
}
