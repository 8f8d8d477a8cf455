// Reading small text files whole, and the scanning helpers that the parsers of
// configuration, list and kernel files share. Every parser works on bytes in
// memory, so it can be fed fixture text or fuzzer input directly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Reads the whole file at `path` through a close-on-exec descriptor. Returns
// false when the file cannot be opened; a read error ends the contents early.
// Reading stops after `max_file_bytes`, so a device file cannot exhaust memory.
bool read_file(const std::string& path, std::string& contents);
inline constexpr std::size_t max_file_bytes = 64 * 1024 * 1024;

// White space as the C locale's isspace has it: blank, \t, \n, \v, \f, \r.
constexpr bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
constexpr bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Walks text line by line; a line ends at '\n', which is not part of it, and a
// last line without a newline is returned too.
class LineReader {
  public:
    explicit LineReader(std::string_view text) : rest(text) {}
    bool next(std::string_view& line);

  private:
    std::string_view rest;
};

// Walks the white-space separated words of text.
class WordReader {
  public:
    explicit WordReader(std::string_view text) : rest(text) {}
    bool next(std::string_view& word);
    std::string_view remaining() const { return rest; }

  private:
    std::string_view rest;
};

// Skips white space, then reads decimal digits from the front of `text` and
// consumes them. Returns false, consuming nothing but the white space, when no
// digit follows. A value above the type's range saturates at its maximum.
bool scan_unsigned(std::string_view& text, uint64_t& value);
