// What every fuzz target shares: a clean daemon state for each input, quiet
// warnings, and splitting one input into the pieces a target needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Puts every global back to its start-up value, points the kernel paths at
// files that do not exist, makes the one-second pause a no-op that is counted,
// and sends warnings into a logger that keeps them in memory. Call first for
// every input.
void fuzz_begin();

// The texts of the warnings reported since fuzz_begin, in order, without the
// "WARNING - " prefix.
std::vector<std::string> fuzz_warnings();

// Fails, showing both lists, when the warnings `got` differ from `want`.
void fuzz_check_warnings(const std::vector<std::string>& got, const std::vector<std::string>& want);

// How many one-second pauses were asked for since fuzz_begin.
int fuzz_pauses();

// Prints what went wrong and aborts, so the fuzzer keeps the input.
[[noreturn]] void fuzz_fail(const std::string& what);

// Fails with `message` unless `ok`. A macro, so that the message, which may take
// long to build, is only built for a failure.
#define FUZZ_CHECK(ok, message) \
    do {                        \
        if (!(ok)) {            \
            fuzz_fail(message); \
        }                       \
    } while (false)

inline std::string_view as_text(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Splits `text` at each "%%\n" into at most `count` pieces; the last piece
// keeps any further separators and missing pieces are empty.
std::vector<std::string_view> split_parts(std::string_view text, std::size_t count);

// White space as the C library's isspace has it in the C locale; the models
// use it so that they do not share the daemon's own helpers.
bool model_space(char c);

// A value as the daemon's messages quote it: C0 controls and DEL, C1 controls
// (U+0080 to U+009F), and U+2028 to U+202E and U+2066 to U+2069 as \xNN per
// byte, and so every byte that does not begin a well-formed UTF-8 sequence
// (shortest form, no surrogate, at most U+10FFFF).
std::string model_escaped(std::string_view text);

// Text shown in a failure message, with unprintable bytes escaped.
std::string printable(std::string_view text);

// Reads a decimal number from the front of `header` after white space, as a
// 32-bit value that saturates; 0 when there is none. Consumes what it read.
uint32_t take_number(std::string_view& header);

// The white-space separated words of `text`, in order.
std::vector<std::string_view> model_words(std::string_view text);
