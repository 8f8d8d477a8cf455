// The text of the power state file: its white-space separated words, in order.
#include <string>
#include <vector>

#include "fuzz.h"
#include "globals.h"
#include "sleep_states.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_begin();
    const std::string_view text = as_text(data, size);
    parse_sleep_states(text);
    std::vector<std::string> want;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && model_space(text[i])) {
            ++i;
        }
        const std::size_t start = i;
        while (i < text.size() && !model_space(text[i])) {
            ++i;
        }
        if (i > start) {
            want.emplace_back(text.substr(start, i - start));
        }
    }
    FUZZ_CHECK(supported_sleep_states == want, std::to_string(supported_sleep_states.size()) +
                                                   " states, the model " +
                                                   std::to_string(want.size()));
    return 0;
}
