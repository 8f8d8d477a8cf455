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

// A kernel file that a check reads every round, as /proc/stat: on the proc
// file system its descriptor is kept open and read again from the start,
// where the kernel writes it anew, which spares the lookup, open and close of
// the path (about half the cost of a read of /proc/stat). A file elsewhere (a
// fixture in place of /proc) is opened for each read, as read_file does, so
// that one replaced meanwhile is seen. A kept descriptor that fails a read,
// or a read of another path, is closed and the path opened anew.
class KeptFile {
  public:
    KeptFile() = default;
    KeptFile(const KeptFile&) = delete;
    KeptFile& operator=(const KeptFile&) = delete;
    KeptFile(KeptFile&& other) noexcept;
    KeptFile& operator=(KeptFile&& other) noexcept;
    ~KeptFile();

    // As read_file.
    ReadResult read(const std::string& path, std::string& contents,
                    std::size_t limit = max_file_bytes);

    // Whether a descriptor is kept open now.
    bool kept() const { return fd >= 0; }

  private:
    void close_kept();
    std::string kept_path;
    int fd = -1;
};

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
