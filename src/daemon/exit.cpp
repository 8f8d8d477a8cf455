#include "daemon/exit.h"

#include "base/log_file.h"
#include "daemon/pid_file.h"
#include "report/notify.h"

int clean_exit(int status) {
    notify_service_manager("STOPPING=1");
    if (logfile.stream->good()) {
        logfile.write("Service stopping");
        close_log();
    }
    remove_pid_file();
    return status;
}
