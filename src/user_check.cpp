#include "user_check.h"

#include <cstdio>
#include <string_view>

#include "globals.h"
#include "idle_timer.h"
#include "text_input.h"

unsigned int parse_user_count(const char* line) {
    std::string_view text = line;
    uint64_t count = 0;
    scan_unsigned(text, count);
    return count > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<unsigned int>(count);
}

bool user_logged_on(bool& logged_on) {
    // The command is fixed; nothing from outside reaches the shell. "e" keeps
    // the pipe's own descriptor out of any later child.
    FILE* pipe = popen("who | wc -l", "re");
    if (pipe == nullptr) {
        return false;
    }
    char line[1000];
    const char* read = fgets(line, sizeof line, pipe);
    const int status = pclose(pipe);
    if (read == nullptr || status == -1) {
        return false;
    }
    logged_on = parse_user_count(line) != 0;
    return true;
}

void do_user_check(timespec& idle_since) {
    bool logged_on = false;
    if (user_logged_on(logged_on) && logged_on) {
        reset_idle_timer(idle_since, REASON_USER_LOGGED_ON);
    }
}
