// The configuration file: lines of a key, "=" and a value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Reads the file at `path` and applies its lines; a file that cannot be opened
// changes nothing.
void process_config_file(const std::string& path);

// Applies configuration text line by line. A line longer than
// max_config_line_length characters is applied by its first characters; the
// rest of it, up to its newline, is discarded.
void apply_config_text(std::string_view text);
inline constexpr std::size_t max_config_line_length = 999;

// Applies one line (without its newline).
void apply_config_line(std::string_view line);

// Reads a numeric value: optional leading white space, an optional sign and
// decimal digits, anything after them ignored. No digit gives 0, a magnitude
// above 4294967295 gives 4294967295, a minus sign negates modulo 2^32. Returns
// false, leaving `value` alone, when the value is empty or all white space.
bool parse_config_number(std::string_view text, uint32_t& value);
