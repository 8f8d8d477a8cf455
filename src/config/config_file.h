// The configuration file: lines of a key, "=" and a value.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"

// Where a configuration line stands, for the warnings about it: the file's
// path as given and the line's number counted from 1.
struct ConfigLine {
    std::string_view file;
    std::size_t number = 0;
};

// One key of the configuration file, bound to its member of Settings. A new
// key is one more entry in config_keys(), usually made by one of the helpers
// below from the member's pointer.
struct ConfigKey {
    std::string_view name;
    // Applies a value to the setting in `to`; a malformed value is reported as
    // a warning at `where` and applied as the rules say.
    std::function<void(Settings& to, std::string_view value, const ConfigLine& where)> apply;
    // The setting's value in `from` as the configuration file would write it.
    std::function<std::string(const Settings& from)> written;
};

// The keys, in the order in which a key is looked up and the effective
// settings are listed.
const std::vector<ConfigKey>& config_keys();

// Entries for the common kinds of setting. The name is kept as given, so it
// is a string literal.
ConfigKey number_key(std::string_view name,
                     uint32_t Settings::*setting);                      // decimal, unsigned 32-bit
ConfigKey enabled_key(std::string_view name, bool Settings::*setting);  // "enabled" / "disabled"
ConfigKey yes_no_key(std::string_view name, bool Settings::*setting);   // "yes" / "no"
ConfigKey text_key(std::string_view name,
                   std::string Settings::*setting);  // verbatim, such as a path

// Reads the file at `path` and applies its lines to `to`. A file that cannot be read
// changes nothing and is reported; one that is empty or whose last line has
// no newline is applied and reported (config_text_problem).
void process_config_file(Settings& to, const std::string& path);

// What is wrong with configuration text as a whole, read from `path`: "PATH is
// empty" or "PATH ends without a newline (still being written?)"; empty when
// nothing is.
std::string config_text_problem(std::string_view path, std::string_view text);

// The same for the file at `path` as it is now; empty also when it cannot be
// read, which process_config_file reports.
std::string config_file_problem(const std::string& path);

// Applies configuration text line by line; `file` names it in the warnings. A
// line longer than max_config_line_length characters is applied by its first
// characters; the rest of it, up to its newline, is discarded.
void apply_config_text(Settings& to, std::string_view text, std::string_view file = {});
inline constexpr std::size_t max_config_line_length = 999;

// Applies one line (without its newline).
void apply_config_line(Settings& to, std::string_view line, const ConfigLine& where = {});

// Reads a numeric value: optional leading white space and decimal digits,
// anything after them ignored. No digit gives 0, a magnitude above 4294967295
// gives 4294967295. Returns false, leaving `value` alone, when the value is
// empty, all white space, or begins with a sign ("-1", "+20"), which no
// setting takes.
bool parse_config_number(std::string_view text, uint32_t& value);
