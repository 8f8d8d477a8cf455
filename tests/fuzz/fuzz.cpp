#include "fuzz.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "base/clock.h"
#include "fixtures.h"
#include "base/log_file.h"
#include "base/warnings.h"

namespace {

int pause_count = 0;
// Every wait ends at once, as if its time had passed; the pauses are counted.
WaitResult count_pause(int fd, short, double) {
    // Only a wait without a descriptor counts as a pause; one on a real descriptor times out
    // uncounted.
    if (fd < 0) {
        ++pause_count;
    }
    return WaitResult::timeout;
}

// The log, kept in memory for fuzz_warnings; the timestamp is "[???]".
std::ostringstream captured;
int no_wall_clock(timeval*) {
    return -1;
}

}  // namespace

void fuzz_begin() {
    // Also puts the kernel paths at files that do not exist, so no input can
    // reach /proc or /sys/power/state.
    restore_globals();
    pause_count = 0;
    wait_source = count_pause;
    captured.str("");
    // str("") replaces only the text; clear resets the error flags, which would otherwise block
    // later writes.
    captured.clear();
    logfile.stream = &captured;
    wall_clock_source = no_wall_clock;
    // With nothing kept, this only sends later warnings straight to the logger
    // instead of standard error and the ever-growing start-up list.
    log_startup_warnings();
}

std::vector<std::string> fuzz_warnings() {
    static const std::string marker = "[???] WARNING - ";
    std::vector<std::string> out;
    std::istringstream log(captured.str());
    std::string line;
    while (std::getline(log, line)) {
        if (line.compare(0, marker.size(), marker) == 0) {
            out.push_back(line.substr(marker.size()));
        }
    }
    return out;
}

void fuzz_check_warnings(const std::vector<std::string>& got,
                         const std::vector<std::string>& want) {
    // Order and repeats must match too, not just the set of texts.
    if (got == want) {
        return;
    }
    std::string text = "warnings differ from the model's\n  reported:";
    for (const std::string& w : got) {
        text += "\n    " + printable(w);
    }
    text += "\n  model:";
    for (const std::string& w : want) {
        text += "\n    " + printable(w);
    }
    fuzz_fail(text);
}

int fuzz_pauses() {
    return pause_count;
}

void fuzz_fail(const std::string& what) {
    fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
    fflush(stderr);
    abort();
}

std::vector<std::string_view> split_parts(std::string_view text, std::size_t count) {
    std::vector<std::string_view> parts;
    // Stops one short of count so that the last part keeps any further separators: "a%%\nb%%\nc"
    // with count 2 gives "a" and "b%%\nc".
    while (parts.size() + 1 < count) {
        const std::size_t at = text.find("%%\n");
        if (at == std::string_view::npos) {
            break;
        }
        parts.push_back(text.substr(0, at));
        text.remove_prefix(at + 3);
    }
    parts.push_back(text);
    // Pads missing parts with empty views. The views point into the caller's text, which must
    // outlive them.
    parts.resize(count);
    return parts;
}

std::string model_escaped(std::string_view text) {
    const char* const hex = "0123456789abcdef";
    std::string out;
    const auto escape = [&](std::string_view bytes) {
        for (const char c : bytes) {
            const unsigned u = static_cast<unsigned char>(c);
            out += "\\x";
            out += hex[u >> 4];
            out += hex[u & 15];
        }
    };
    std::size_t i = 0;
    while (i < text.size()) {
        // Decode one sequence by its lead byte's bit pattern, then judge the
        // code point it gives.
        const unsigned lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        uint32_t point = 0;
        if (lead < 0x80) {
            length = 1;
            point = lead;
        } else if ((lead & 0xe0) == 0xc0) {
            length = 2;
            point = lead & 0x1f;
        } else if ((lead & 0xf0) == 0xe0) {
            length = 3;
            point = lead & 0x0f;
        } else if ((lead & 0xf8) == 0xf0) {
            length = 4;
            point = lead & 0x07;
        }
        bool valid = length > 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const unsigned u = static_cast<unsigned char>(text[i + k]);
            valid = (u & 0xc0) == 0x80;
            point = (point << 6) | (u & 0x3f);
        }
        static const uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
        valid = valid && point >= shortest[length] && point <= 0x10ffff &&
                !(point >= 0xd800 && point <= 0xdfff);
        if (!valid) {
            escape(text.substr(i, 1));
            ++i;
            continue;
        }
        const std::string_view character = text.substr(i, length);
        if (point < 0x20 || point == 0x7f || (point >= 0x80 && point <= 0x9f) ||
            (point >= 0x2028 && point <= 0x202e) || (point >= 0x2066 && point <= 0x2069)) {
            escape(character);
        } else {
            out += character;
        }
        i += length;
    }
    return out;
}

bool model_space(char c) {
    // The cast matters: isspace is undefined for negative values other than EOF, which a plain
    // char above 0x7f may give.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

std::string printable(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        // The backslash is escaped as well, so a literal \x41 in the text cannot be confused with
        // an escaped byte.
        if (u >= 0x20 && u < 0x7f && c != '\\') {
            out += c;
        } else {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\x%02x", u);
            out += escaped;
        }
    }
    return out;
}

uint32_t take_number(std::string_view& header) {
    std::size_t i = 0;
    while (i < header.size() && model_space(header[i])) {
        ++i;
    }
    uint64_t n = 0;
    for (; i < header.size() && header[i] >= '0' && header[i] <= '9'; ++i) {
        // Capping at every digit keeps the 64-bit product from overflowing however long the number
        // is; 4294967296 gives 4294967295, and the surplus digits are still consumed.
        n = std::min<uint64_t>(n * 10 + static_cast<uint64_t>(header[i] - '0'), UINT32_MAX);
    }
    header.remove_prefix(i);
    return static_cast<uint32_t>(n);
}

std::vector<std::string_view> model_words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && model_space(text[i])) {
            ++i;
        }
        const std::size_t start = i;
        while (i < text.size() && !model_space(text[i])) {
            ++i;
        }
        // Trailing white space leaves an empty run, which is not a word.
        if (i > start) {
            out.push_back(text.substr(start, i - start));
        }
    }
    return out;
}
