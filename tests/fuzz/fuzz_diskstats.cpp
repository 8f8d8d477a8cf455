// Two samples of /proc/diskstats through the disk monitor. The input is a first
// line with the check period, the threshold and the listed disks, then the two
// samples, the pieces separated by "%%\n".
#include <algorithm>
#include <map>
#include <string>

#include "checks/disk_monitor.h"
#include "config/list_files.h"
#include "config/settings.h"
#include "fuzz.h"

namespace {

// How many lines of `text` name each disk in their third field.
std::map<std::string, int, std::less<>> sightings(std::string_view text) {
    std::map<std::string, int, std::less<>> seen;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::vector<std::string_view> fields = model_words(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (fields.size() >= 3) {
            ++seen[std::string(fields[2])];
        }
    }
    return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_begin();
    const std::vector<std::string_view> parts = split_parts(as_text(data, size), 3);
    std::string_view header = parts[0];
    edit_settings().busy_check_period = take_number(header);
    edit_settings().disk_usage_threshold = take_number(header);
    parse_names_text(header, edit_settings().disks);
    const std::size_t listed = edit_settings().disks.size();

    disk_is_busy_text(parts[1]);
    disk_is_busy_text(parts[2]);
    FUZZ_CHECK(edit_settings().disks.size() == listed,
               "the disk monitor changed the list of disks");
    const auto first = sightings(parts[1]);
    const auto second = sightings(parts[2]);
    // The names that start-up compares the list with are those the lines name.
    const auto known = diskstats_names(parts[2]);
    FUZZ_CHECK(
        std::equal(known.begin(), known.end(), second.begin(), second.end(),
                   [](const std::string& name, const auto& seen) { return name == seen.first; }),
        "diskstats_names differs from the names of the lines");
    bool each_once = true;
    for (const auto& [name, disk] : disk_samples()) {
        const bool seen = first.count(name) + second.count(name) > 0;
        FUZZ_CHECK(seen || !disk.has_sample, "disk '" + printable(name) + "' absent but sampled");
        each_once = each_once && (!second.count(name) || second.at(name) == 1);
    }
    // The same counters again: no disk did I/O, so none was busy. A disk named
    // on two lines of one sample compares one line with the other instead.
    if (each_once) {
        FUZZ_CHECK(!disk_is_busy_text(parts[2]), "busy on an unchanged sample");
    }
    return 0;
}
