#include "settings.h"

#include <string>
#include <string_view>

#include "config_file.h"
#include "globals.h"

namespace {

std::string* value_setting(std::string_view option) {
    if (option == "--config")
        return &config_filename;
    if (option == "--ports")
        return &ports_filename;
    if (option == "--disks")
        return &disks_filename;
    if (option == "--interfaces")
        return &interfaces_filename;
    if (option == "--pidfile")
        return &pid_filename;
    if (option == "-i")
        return &interface_name;
    if (option == "--log" || option == "-l")
        return &log_filename;
    return nullptr;
}

}  // namespace

bool process_arguments(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "-D") {
            daemonize = true;
        } else if (argument == "-F") {
            daemonize = false;
        } else if (argument == "--verbose-log") {
            verbose_logging_enabled = true;
        } else if (std::string* setting = value_setting(argument); setting && i + 1 < argc) {
            *setting = argv[++i];
            if (setting == &interface_name && interface_name == "all") {
                interface_name.clear();
            }
        }
    }
    return true;
}

void read_settings(int argc, char** argv) {
    // The first pass only serves to learn the configuration file's name. The
    // options only ever assign, so applying them again after the file restores
    // every value the command line gives, while the file's other values stand.
    process_arguments(argc, argv);
    process_config_file(config_filename);
    process_arguments(argc, argv);
}
