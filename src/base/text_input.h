// Reading small text files whole, and the scanning helpers that the parsers of
// configuration, list and kernel files share. Every parser works on bytes in
// memory, so it can be fed fixture text or fuzzer input directly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// What became of a read_file call: `error` is empty when the file was read (it
// holds the strerror text, or "not a regular file", when it was not), and
// `truncated` tells that the file held more than the limit.
inline constexpr std::size_t max_file_bytes = 64 * 1024 * 1024;

struct ReadResult {
    std::string error;
    bool truncated = false;
    bool ok() const { return error.empty(); }
};

// Reads the file at `path`, up to `limit` bytes, through a close-on-exec
// descriptor. Only a regular file is read: the kernel's files under /proc and
// /sys are regular files too, while a FIFO, a device or a directory is refused
// without waiting, since the descriptor is opened non-blocking and checked
// before the first read. A read error (EIO) fails the call as an open would,
// with nothing in `contents`.
ReadResult read_file(const std::string& path, std::string& contents,
                     std::size_t limit = max_file_bytes);

// Writes `text` into the file at `path` with one open (write-only, truncating,
// close-on-exec, non-blocking, so a FIFO in its place does not hold the
// daemon), one write and a close, as the kernel's files under /sys take a
// value. False, with errno set, when any of them fails or the write is short.
bool write_whole_file(const std::string& path, std::string_view text);

// How much of a configuration or list file is read; the rest is ignored.
inline constexpr std::size_t max_settings_file_bytes = 1024 * 1024;

// Reads a configuration or list file for `read_file`'s caller, warning when
// the file goes on past max_settings_file_bytes. Returns read_file's result.
ReadResult read_settings_file(const std::string& path, std::string& contents);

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
