// Two samples of /proc/net/dev through the network monitor. The input is a
// first line with the check period, the threshold and the listed interfaces,
// then the two samples, the pieces separated by "%%\n".
#include <map>
#include <set>
#include <string>

#include "checks/net_monitor.h"
#include "config/list_files.h"
#include "config/settings.h"
#include "fuzz.h"

namespace {

// How many lines after the two header lines begin with a word that is the
// name and one more character.
std::map<std::string, int, std::less<>> sightings(std::string_view text) {
    std::map<std::string, int, std::less<>> seen;
    for (int line = 0; !text.empty(); ++line) {
        const std::size_t end = text.find('\n');
        const std::vector<std::string_view> words = model_words(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line >= 2 && !words.empty()) {
            ++seen[std::string(words[0].substr(0, words[0].size() - 1))];
        }
    }
    return seen;
}

// On each line after the two header lines that has a colon, the first word
// before it.
std::set<std::string, std::less<>> names_before_colons(std::string_view text) {
    std::set<std::string, std::less<>> names;
    for (int line = 0; !text.empty(); ++line) {
        const std::size_t end = text.find('\n');
        const std::string_view row = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        const std::size_t colon = row.find(':');
        if (line < 2 || colon == std::string_view::npos) {
            continue;
        }
        const std::vector<std::string_view> words = model_words(row.substr(0, colon));
        if (!words.empty()) {
            names.emplace(words[0]);
        }
    }
    return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_begin();
    const std::vector<std::string_view> parts = split_parts(as_text(data, size), 3);
    std::string_view header = parts[0];
    edit_settings().busy_check_period = take_number(header);
    edit_settings().net_usage_threshold = take_number(header);
    parse_names_text(header, edit_settings().interfaces);
    const std::size_t listed = edit_settings().interfaces.size();

    net_is_busy_text(parts[1]);
    net_is_busy_text(parts[2]);
    FUZZ_CHECK(edit_settings().interfaces.size() == listed,
               "the network monitor changed the list of interfaces");
    FUZZ_CHECK(net_dev_names(parts[1]) == names_before_colons(parts[1]),
               "net_dev_names differs from the model");
    const auto first = sightings(parts[1]);
    const auto second = sightings(parts[2]);
    bool each_once = true;
    for (const auto& [name, interface] : interface_samples()) {
        const bool seen = first.count(name) + second.count(name) > 0;
        FUZZ_CHECK(seen || !interface.has_sample,
                   "interface '" + printable(name) + "' absent but sampled");
        each_once = each_once && (!second.count(name) || second.at(name) == 1);
    }
    // The same counters again: nothing was received or sent. An interface named
    // on two lines of one sample compares one line with the other instead.
    if (each_once) {
        FUZZ_CHECK(!net_is_busy_text(parts[2]), "busy on an unchanged sample");
    }
    return 0;
}
