// idlewarden: puts an idle machine to sleep.
#include <bit>
#include <cstdlib>
#include <iostream>

#include "traffic/LinuxRawSocket.h"
#include "config/check_config.h"
#include "globals.h"
#include "config/list_files.h"
#include "base/journal.h"
#include "base/log_file.h"
#include "base/notify.h"
#include "core/main_loop.h"
#include "traffic/packet_prefilter.h"
#include "config/settings.h"
#include "core/sleep_states.h"
#include "core/pid_file.h"
#include "core/signals.h"
#include "traffic/socket_setup.h"
#include "base/warnings.h"
#include "config/watching.h"

int main(int argc, char** argv) {
    detect_journal_streams();
    read_notify_environment();
    if (const RunMode mode = requested_run_mode(argc, argv); mode != RunMode::daemon) {
        return run_command_line_mode(mode, argc, argv);
    }
    if (!install_signal_handlers()) {
        return 1;
    }
    logfile.useLocalTime = 1;
    logfile.autoFlush = true;
    logfile.journalStream = journal_on_stdout ? &std::cout : nullptr;
    handle_pending_signals();

    const bool sleep_states_read = discover_supported_sleep_states();
    handle_pending_signals();

    read_settings(argc, argv);
    handle_pending_signals();

    process_ports_file(ports_filename);
    process_interfaces_file(interfaces_filename);
    process_disks_file(disks_filename);
    handle_pending_signals();

    if (!lock_pid_file()) {
        exit(1);
    }
    if (daemonize) {
        detach();
    }
    write_pid_to_file();
    open_log_at_startup();
    handle_pending_signals();

    logfile.write("Service starting");
    if (!check_sleep_states(sleep_states_read)) {
        clean_exit(1);
    }

    is_big_endian = std::endian::native == std::endian::big;

    LinuxRawSocket socket;
    set_up_packet_socket(socket);
    // The socket's problems are start-up warnings too: on standard error, and
    // in the log after the sleep-state lines.
    log_startup_warnings();
    logfile.write(watching_line(socket.descriptor() >= 0));
    notify_service_manager("READY=1");
    handle_pending_signals();

    main_loop(socket);
}
