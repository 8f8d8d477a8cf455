// The text of the power state file: its white-space separated words, in order.
#include <string>
#include <vector>

#include "fuzz.h"
#include "config/settings.h"
#include "sleep/sleep_states.h"

// Splits the input with model_words and expects the same words in supported_sleep_states, where
// parse_sleep_states leaves its result.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_begin();
    const std::string_view text = as_text(data, size);
    parse_sleep_states(text);
    std::vector<std::string> want;
    for (const std::string_view word : model_words(text)) {
        want.emplace_back(word);
    }
    // Vector equality makes order and repeats count: "mem disk" and "disk mem" differ, though the
    // message would then show 2 states on both sides.
    FUZZ_CHECK(supported_sleep_states == want, std::to_string(supported_sleep_states.size()) +
                                                   " states, the model " +
                                                   std::to_string(want.size()));
    return 0;
}
