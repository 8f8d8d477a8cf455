// The interfaces and disks file text, read twice into the same list, checked
// against the rule: one entry per distinct white-space separated word.
#include <set>
#include <string>

#include "config/list_files.h"
#include "config/settings.h"
#include "fuzz.h"

namespace {

std::set<std::string> words(std::string_view text) {
    std::set<std::string> out;
    for (const std::string_view word : model_words(text)) {
        out.emplace(word);
    }
    return out;
}

// Reading `first` and then `second` into the same list must list each
// distinct word of either once, and nothing else.
void check(std::string_view first, std::string_view second, NameSet& list) {
    parse_names_text(first, list);
    parse_names_text(second, list);
    std::set<std::string> want = words(first);
    const std::set<std::string> more = words(second);
    want.insert(more.begin(), more.end());
    FUZZ_CHECK(list.size() == want.size(), "list has " + std::to_string(list.size()) +
                                               " names, the model " + std::to_string(want.size()));
    for (const std::string& name : list) {
        FUZZ_CHECK(want.count(name) == 1, "name '" + printable(name) + "' is no word of the text");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_begin();
    const std::vector<std::string_view> parts = split_parts(as_text(data, size), 2);
    check(parts[0], parts[1], edit_settings().interfaces);
    check(parts[0], parts[1], edit_settings().disks);
    return 0;
}
