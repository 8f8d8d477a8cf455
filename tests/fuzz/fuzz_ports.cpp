// The ports file text, checked against a model of the port syntax and of the
// warnings about numbers out of range.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz.h"
#include "config/list_files.h"

namespace {

struct Model {
    std::vector<uint16_t> ports;
    std::vector<std::string> warnings;
};

// Lines end at "\r\n", "\n" or "\r" and are numbered from 1. Each may begin
// with white space, a sign and decimal digits. Digits after a sign are no
// port, warned about as written; otherwise a magnitude up to 65535 is a port
// (with a warning when a comma follows it directly) and a greater one is
// warned about as written; anything else on the line adds nothing. A line
// that begins with anything but "#" or a number is warned about by its first
// word.
Model model(std::string_view text) {
    Model m;
    for (std::size_t number = 1; !text.empty(); ++number) {
        const std::size_t end = text.find_first_of("\r\n");
        const std::string_view line = text.substr(0, end);
        std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
        if (end != std::string_view::npos && text[end] == '\r' && next < text.size() &&
            text[next] == '\n') {
            ++next;
        }
        text.remove_prefix(next);
        std::size_t i = 0;
        while (i < line.size() && model_space(line[i])) {
            ++i;
        }
        const std::size_t start = i;
        const bool sign = i < line.size() && (line[i] == '+' || line[i] == '-');
        if (sign) {
            ++i;
        }
        const std::size_t first_digit = i;
        uint32_t magnitude = 0;
        for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
            magnitude =
                std::min<uint32_t>(magnitude * 10 + static_cast<uint32_t>(line[i] - '0'), 65536);
        }
        const std::string where = "fuzz.ports:" + std::to_string(number) + ": ";
        if (i == first_digit) {
            if (start < line.size() && line[start] != '#') {
                std::size_t word_end = start;
                while (word_end < line.size() && !model_space(line[word_end])) {
                    ++word_end;
                }
                m.warnings.push_back(where + "'" +
                                     model_escaped(line.substr(start, word_end - start)) +
                                     "' is not a port");
            }
            continue;
        }
        if (sign) {
            m.warnings.push_back(where + "'" + std::string(line.substr(start, i - start)) +
                                 "' is not a port");
        } else if (magnitude <= 65535) {
            m.ports.push_back(static_cast<uint16_t>(magnitude));
            if (i < line.size() && line[i] == ',') {
                std::size_t end = i;
                while (end < line.size() && !model_space(line[end])) {
                    ++end;
                }
                m.warnings.push_back(where + "only the first port of '" +
                                     model_escaped(line.substr(start, end - start)) +
                                     "' is read; put one port on each line");
            }
        } else {
            m.warnings.push_back(where + "port " + std::string(line.substr(start, i - start)) +
                                 " is out of range");
        }
    }
    return m;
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
    parse_ports_text(text, got, "fuzz.ports");
    Model m = model(text);
    std::vector<uint16_t>& want = m.ports;
    want.insert(want.begin(), 7);
    FUZZ_CHECK(got == want, "ports" + describe(got) + ", the model" + describe(want));
    fuzz_check_warnings(fuzz_warnings(), m.warnings);
    return 0;
}
