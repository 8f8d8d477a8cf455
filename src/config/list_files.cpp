#include "config/list_files.h"

#include "base/paths.h"
#include "base/text_input.h"
#include "base/warnings.h"

namespace {

constexpr bool is_line_end(char c) {
    return c == '\n' || c == '\r';
}

// Counts the lines of a text as its reader goes through it, so that a warning
// can name the line: "\n", "\r\n" and a lone "\r" each end one.
class LineCounter {
  public:
    explicit LineCounter(std::string_view text) : text(text) {}
    std::size_t line_at(std::size_t position) {
        for (; counted < position; ++counted) {
            const char c = text[counted];
            // The size test comes before the look at the next character, which a "\r" at the very
            // end of the text does not have.
            if (c == '\n' ||
                (c == '\r' && (counted + 1 == text.size() || text[counted + 1] != '\n'))) {
                ++line;
            }
        }
        return line;
    }

  private:
    std::string_view text;
    std::size_t counted = 0;
    std::size_t line = 1;
};

// Warns about a list file that a writer may not have finished. A file cut
// short by the size limit was warned about already; where it ends is no sign.
void warn_if_cut(const std::string& path, const std::string& text, const ReadResult& result) {
    if (result.truncated) {
        return;
    }
    if (const std::string problem = list_text_problem(path, text); !problem.empty()) {
        report_warning(problem);
    }
}

}  // namespace

std::string list_text_problem(std::string_view path, std::string_view text) {
    // An editor that writes in place, or a copy still under way, leaves a
    // list cut short for a moment: "44" of "445", or a last line without its
    // line end. An empty list is a set-up of its own, not a cut one; a lone
    // carriage return ends a line of these files as a newline does.
    if (text.empty() || is_line_end(text.back())) {
        return {};
    }
    return shown_value(path) + " ends without a newline (still being written?)";
}

std::string list_files_problem(const Settings& in) {
    const auto problem_of = [](const std::string& path) -> std::string {
        std::string text;
        const ReadResult result = read_file(path, text, max_settings_file_bytes);
        if (!result.ok() || result.truncated) {
            return {};
        }
        return list_text_problem(path, text);
    };
    std::string problem = problem_of(in.ports_filename);
    if (problem.empty() && in.net_check_enabled) {
        problem = problem_of(in.interfaces_filename);
    }
    if (problem.empty() && in.disk_check_enabled) {
        problem = problem_of(in.disks_filename);
    }
    return problem;
}

void parse_ports_text(std::string_view text, std::vector<uint16_t>& out, std::string_view file) {
    LineCounter lines(text);
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        while (i < n && is_space(text[i])) {
            ++i;
        }
        const std::size_t start = i;
        const bool sign = i < n && (text[i] == '+' || text[i] == '-');
        if (sign) {
            ++i;
        }
        std::string_view digits = text.substr(i);
        uint64_t magnitude = 0;
        const auto where = [&] {
            return shown_value(file) + ":" + std::to_string(lines.line_at(start)) + ": ";
        };
        if (start < n && text[start] != '#' && (digits.empty() || !is_digit(digits.front()))) {
            // "ssh" or "http (web server)": a service name is no port, and
            // passing over it would leave the service unwatched. A "#" makes
            // a line a note.
            std::size_t end = start;
            while (end < n && !is_space(text[end])) {
                ++end;
            }
            report_warning(where() + "'" + shown_value(text.substr(start, end - start)) +
                           "' is not a port");
        } else if (!digits.empty() && is_digit(digits.front()) &&
                   scan_unsigned(digits, magnitude)) {
            i = n - digits.size();
            if (sign) {
                // "-22" is no port 65514, and "+22" is no way of writing one.
                report_warning(where() + "'" + shown_value(text.substr(start, i - start)) +
                               "' is not a port");
            } else if (magnitude > 65535) {
                report_warning(where() + "port " + std::string(text.substr(start, i - start)) +
                               " is out of range");
            } else {
                out.push_back(static_cast<uint16_t>(magnitude));
                if (i < n && text[i] == ',') {
                    // A list on one line, "22,445,139": only its first port counts.
                    std::size_t end = i;
                    while (end < n && !is_space(text[end])) {
                        ++end;
                    }
                    report_warning(where() + "only the first port of '" +
                                   shown_value(text.substr(start, end - start)) +
                                   "' is read; put one port on each line");
                }
            }
        }
        while (i < n && !is_line_end(text[i])) {
            ++i;
        }
        if (i < n) {
            ++i;
        }
    }
}

void process_ports_file(Settings& to, const std::string& path) {
    std::string text;
    const ReadResult result = read_settings_file(path, text);
    if (result.ok()) {
        warn_if_cut(path, text, result);
        std::vector<uint16_t> read;
        parse_ports_text(text, read, path);
        for (const uint16_t port : read) {
            to.ports.push_back(port);
        }
    } else {
        report_warning("Cannot read ports file " + shown_value(path) + ": " + result.error);
    }
    if (to.ports.empty()) {
        // Watching only the sampled checks is a set-up of its own: said, but
        // no mistake that stops a start or a reload.
        report_absence("No important ports: network traffic never resets the idle timer");
    }
}

namespace {

void insert_names(std::string_view text, NameSet& out) {
    WordReader words(text);
    std::string_view word;
    while (words.next(word)) {
        out.emplace(word);
    }
}

// What one list file is called in the warnings, and where the kernel lists its names.
struct NamesList {
    const char* file_kind;    // "interfaces"
    const char* empty_text;   // the warning for an empty list
    const char* name_kind;    // "Interface"
    const char* kernel_name;  // "/proc/net/dev"
    // The file that is really read; kernel_name above is only the wording of the message.
    const std::string& kernel_path;
    std::set<std::string, std::less<>> (*kernel_names)(std::string_view);
};

void process_names_file(const std::string& path, NameSet& out, bool check_enabled,
                        const NamesList& list) {
    std::string text;
    const ReadResult result = read_settings_file(path, text);
    if (result.ok()) {
        if (check_enabled) {
            warn_if_cut(path, text, result);
        }
        insert_names(text, out);
    } else if (check_enabled) {
        report_warning(std::string("Cannot read ") + list.file_kind + " file " + shown_value(path) +
                       ": " + result.error);
    }
    if (!check_enabled) {
        return;
    }
    if (out.empty()) {
        report_warning(list.empty_text);
        return;
    }
    // A name the kernel does not list now may still appear later (a hot-plugged
    // device), so it stays in the list; the operator is only told.
    std::string kernel_text;
    if (!read_file(list.kernel_path, kernel_text).ok()) {
        return;
    }
    const auto known = list.kernel_names(kernel_text);
    for (const std::string& name : out) {
        if (!known.contains(name)) {
            report_absence(std::string(list.name_kind) + " '" + shown_value(name) + "' is not in " +
                           list.kernel_name);
        }
    }
}

}  // namespace

void parse_names_text(std::string_view text, NameSet& out) {
    insert_names(text, out);
}

// Inter-|   Receive                                                |  Transmit
//  face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets ...
//   eth0: 1296578    9870    0    0    0     0          0         0   782610    6042 ...
std::set<std::string, std::less<>> net_dev_names(std::string_view text) {
    std::set<std::string, std::less<>> names;
    LineReader lines(text);
    std::string_view line;
    // The two heading lines hold no names and are read past.
    lines.next(line);
    lines.next(line);
    while (lines.next(line)) {
        // The name is cut at the colon rather than at white space, since a counter may follow the
        // colon directly, as in "eth0:1296578". The word reader then drops the padding in front of
        // the name.
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        WordReader words(line.substr(0, colon));
        std::string_view name;
        if (words.next(name)) {
            names.emplace(name);
        }
    }
    return names;
}

//    8       0 sda 11041 3312 765224 8163 21516 40321 1249320 33576 0 20968 43340 0 0 0 0
std::set<std::string, std::less<>> diskstats_names(std::string_view text) {
    std::set<std::string, std::less<>> names;
    LineReader lines(text);
    std::string_view line;
    while (lines.next(line)) {
        WordReader words(line);
        std::string_view field;
        int count = 0;
        // The count is tested before the next word is read, so the loop stops with the third
        // field, the device name, still in `field`: 8, then 0, then sda. A line with fewer than
        // three fields adds nothing.
        while (count < 3 && words.next(field)) {
            ++count;
        }
        if (count == 3) {
            names.emplace(field);
        }
    }
    return names;
}

void process_interfaces_file(Settings& to, const std::string& path) {
    process_names_file(path, to.interfaces, to.net_check_enabled,
                       {"interfaces", "No interfaces listed: the network check watches nothing",
                        "Interface", "/proc/net/dev", system_paths.net_dev, net_dev_names});
}

void process_disks_file(Settings& to, const std::string& path) {
    process_names_file(path, to.disks, to.disk_check_enabled,
                       {"disks", "No disks listed: the disk check watches nothing", "Disk",
                        "/proc/diskstats", system_paths.diskstats, diskstats_names});
}

void process_list_files(Settings& to) {
    process_ports_file(to, to.ports_filename);
    process_interfaces_file(to, to.interfaces_filename);
    process_disks_file(to, to.disks_filename);
}
