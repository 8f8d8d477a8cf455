// A utmp file, which programs that run for users write, read as the logins it
// records; and the same bytes read as a process's /proc/PID/stat line.
#include <utmp.h>

#include <string>
#include <string_view>

#include "checks/terminals.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_begin();
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::vector<UtmpLogin> logins = parse_utmp(bytes);
    FUZZ_CHECK(logins.size() <= size / sizeof(utmp),
               std::to_string(logins.size()) + " logins from " + std::to_string(size) + " bytes");
    for (const UtmpLogin& login : logins) {
        FUZZ_CHECK(
            !login.user.empty() && login.user.size() <= UT_NAMESIZE &&
                login.line.size() <= UT_LINESIZE && login.host.size() <= UT_HOSTSIZE,
            "a login of user '" + printable(login.user) + "' on '" + printable(login.line) + "'");
        FUZZ_CHECK(login.user.find('\0') == std::string::npos &&
                       login.line.find('\0') == std::string::npos,
                   "a NUL in a login's user or line");
    }
    // A stat line: a parent is a pid, and where there is no ")" there is
    // neither a parent nor a terminal.
    const std::optional<pid_t> parent = parse_stat_parent(bytes);
    FUZZ_CHECK(!parent || *parent > 0, "parent " + std::to_string(parent.value_or(0)));
    if (bytes.find(')') == std::string_view::npos) {
        FUZZ_CHECK(!parent && !parse_stat_terminal(bytes), "fields without a command name");
    }
    return 0;
}
