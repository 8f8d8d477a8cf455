// The text of /proc/net/snmp, as the connection check reads its TCP counters.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "checks/connection_check.h"
#include "fuzz.h"

namespace {

// The counters as a model reads them: the first line that starts with "Tcp:"
// names them, the line right after it, which starts so too, holds a value for
// every name; each of the three is decimal digits (too many saturate), and
// a name given twice takes its last value.
std::optional<TcpOpenCounters> model(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    std::size_t header = 0;
    while (header < lines.size() && lines[header].substr(0, 4) != "Tcp:") {
        ++header;
    }
    if (header + 1 >= lines.size() || lines[header + 1].substr(0, 4) != "Tcp:") {
        return std::nullopt;
    }
    const std::vector<std::string_view> names = model_words(lines[header].substr(4));
    const std::vector<std::string_view> values = model_words(lines[header + 1].substr(4));
    if (values.size() < names.size()) {
        return std::nullopt;
    }
    TcpOpenCounters counters;
    bool active = false, passive = false, established = false;
    for (std::size_t i = 0; i < names.size(); ++i) {
        uint64_t* counter = nullptr;
        if (names[i] == "ActiveOpens") {
            counter = &counters.active_opens;
            active = true;
        } else if (names[i] == "PassiveOpens") {
            counter = &counters.passive_opens;
            passive = true;
        } else if (names[i] == "CurrEstab") {
            counter = &counters.established;
            established = true;
        } else {
            continue;
        }
        uint64_t value = 0;
        for (const char c : values[i]) {
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            const uint64_t digit = static_cast<uint64_t>(c - '0');
            value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
        }
        *counter = value;
    }
    if (!active || !passive || !established) {
        return std::nullopt;
    }
    return counters;
}

std::string shown(const std::optional<TcpOpenCounters>& c) {
    return c ? std::to_string(c->active_opens) + " " + std::to_string(c->passive_opens) + " " +
                   std::to_string(c->established)
             : "nothing";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_begin();
    const std::string_view text = as_text(data, size);
    const std::optional<TcpOpenCounters> got = parse_tcp_counters(text);
    const std::optional<TcpOpenCounters> want = model(text);
    FUZZ_CHECK(got == want, "parse_tcp_counters gave " + shown(got) + ", the model " + shown(want));
    return 0;
}
