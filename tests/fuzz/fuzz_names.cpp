// The interfaces and disks file text, read twice into the same map, checked
// against the rule: one fresh entry per distinct white-space separated word.
#include <set>
#include <string>

#include "fuzz.h"
#include "config/settings.h"
#include "config/list_files.h"

namespace {

std::set<std::string> words(std::string_view text) {
    std::set<std::string> out;
    for (const std::string_view word : model_words(text)) {
        out.emplace(word);
    }
    return out;
}

// After reading `first`, every record is given a sample; reading `second` must
// then give a fresh record to each of its names and keep the others' samples.
template <typename Map, typename Sampled, typename Fresh>
void check(std::string_view first, std::string_view second, Map& map, Sampled sample, Fresh fresh) {
    parse_names_text(first, map);
    for (auto& [name, record] : map) {
        sample(record);
    }
    parse_names_text(second, map);
    std::set<std::string> want = words(first);
    const std::set<std::string> renewed = words(second);
    want.insert(renewed.begin(), renewed.end());
    FUZZ_CHECK(map.size() == want.size(), "map has " + std::to_string(map.size()) +
                                              " names, the model " + std::to_string(want.size()));
    for (const auto& [name, record] : map) {
        FUZZ_CHECK(want.count(name) == 1, "name '" + printable(name) + "' is no word of the text");
        FUZZ_CHECK(fresh(record) == (renewed.count(name) == 1),
                   "name '" + printable(name) + "' has the wrong record");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_begin();
    const std::vector<std::string_view> parts = split_parts(as_text(data, size), 2);
    check(
        parts[0], parts[1], interfaces,
        [](Interface& i) {
            i.last_rx_bytes = 1;
            i.last_tx_bytes = 2;
            i.has_sample = true;
        },
        [](const Interface& i) {
            return i.last_rx_bytes == 0 && i.last_tx_bytes == 0 && !i.has_sample;
        });
    check(
        parts[0], parts[1], disks,
        [](Disk& d) {
            d.last_io_time_ms = 3;
            d.has_sample = true;
        },
        [](const Disk& d) { return d.last_io_time_ms == 0 && !d.has_sample; });
    return 0;
}
