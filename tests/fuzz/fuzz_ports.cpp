// The ports file text, checked against a model of the port syntax.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz.h"
#include "list_files.h"

namespace {

// Each line ('\n' or '\r' ends one) may begin with white space, a sign and
// decimal digits. A magnitude up to 65535 is a port, a minus sign negating it
// modulo 2^16; anything else on the line adds nothing.
std::vector<uint16_t> model(std::string_view text) {
    std::vector<uint16_t> out;
    while (!text.empty()) {
        const std::size_t end = text.find_first_of("\r\n");
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        std::size_t i = 0;
        while (i < line.size() && model_space(line[i])) {
            ++i;
        }
        const bool negative = i < line.size() && line[i] == '-';
        if (i < line.size() && (line[i] == '+' || line[i] == '-')) {
            ++i;
        }
        const std::size_t first_digit = i;
        uint32_t magnitude = 0;
        for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
            magnitude =
                std::min<uint32_t>(magnitude * 10 + static_cast<uint32_t>(line[i] - '0'), 65536);
        }
        if (i > first_digit && magnitude <= 65535) {
            out.push_back(
                static_cast<uint16_t>(negative ? (65536 - magnitude) % 65536 : magnitude));
        }
    }
    return out;
}

std::string describe(const std::vector<uint16_t>& list) {
    std::string text;
    for (const uint16_t port : list) {
        text += ' ' + std::to_string(port);
    }
    return "[" + text + " ]";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_begin();
    const std::string_view text = as_text(data, size);
    // The parser appends: a port already in the list must stay first.
    std::vector<uint16_t> got = {7};
    parse_ports_text(text, got);
    std::vector<uint16_t> want = model(text);
    want.insert(want.begin(), 7);
    fuzz_check(got == want, "ports" + describe(got) + ", the model" + describe(want));
    return 0;
}
