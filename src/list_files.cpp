/*
 * Turns the text of the list files into ports and into named records for interfaces and disks.
 * Each process function reads its file whole and hands the text to a parser, which adds to what
 * the list already holds and never clears it.
 */
#include "list_files.h"

#include "text_input.h"

namespace {

constexpr bool is_line_end(char c) {
    return c == '\n' || c == '\r';
}

}  // namespace

void parse_ports_text(std::string_view text, std::vector<uint16_t>& out) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        while (i < n && is_space(text[i])) {
            ++i;
        }
        bool negative = false;
        if (i < n && (text[i] == '+' || text[i] == '-')) {
            negative = text[i] == '-';
            ++i;
        }
        std::string_view digits = text.substr(i);
        uint64_t magnitude = 0;
        // The digit test makes the number follow the sign directly, so "- 22" adds nothing.
        if (!digits.empty() && is_digit(digits.front()) && scan_unsigned(digits, magnitude)) {
            // What is left of digits is the tail of text, so its length gives the position: in "22
            // ssh", 6 - 4 = 2.
            i = n - digits.size();
            if (magnitude <= 65535) {
                const uint16_t port = static_cast<uint16_t>(magnitude);
                // "-1" becomes 65535 and "-22" becomes 65514.
                out.push_back(negative ? static_cast<uint16_t>(0u - port) : port);
            }
        }
        while (i < n && !is_line_end(text[i])) {
            ++i;
        }
        // Steps over one line end only; the newline of a "\r\n" pair is left to the next round and
        // adds nothing.
        if (i < n) {
            ++i;
        }
    }
}

void process_ports_file(const std::string& path) {
    std::string text;
    if (read_file(path, text)) {
        parse_ports_text(text, ports);
    }
}

namespace {

// A name seen again gets a fresh record, like a new one.
template <typename Map>
void insert_names(std::string_view text, Map& out) {
    WordReader words(text);
    std::string_view word;
    while (words.next(word)) {
        // The new record has has_sample false, so earlier counters are forgotten.
        out.insert_or_assign(std::string(word), typename Map::mapped_type{});
    }
}

}  // namespace

void parse_names_text(std::string_view text, InterfaceMap& out) {
    insert_names(text, out);
}
void parse_names_text(std::string_view text, DiskMap& out) {
    insert_names(text, out);
}

void process_interfaces_file(const std::string& path) {
    std::string text;
    if (read_file(path, text)) {
        parse_names_text(text, interfaces);
    }
}

void process_disks_file(const std::string& path) {
    std::string text;
    if (read_file(path, text)) {
        parse_names_text(text, disks);
    }
}
