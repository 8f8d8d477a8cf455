// The number rules of the configuration file, checked against a model.
#include <cstdint>

#include "config/config_file.h"
#include "fuzz.h"

namespace {

// White space is skipped; an empty rest, or one that begins with a sign,
// leaves the setting alone. Then decimal digits; no digit gives 0, and a
// magnitude above 4294967295 gives 4294967295.
bool model_number(std::string_view text, uint32_t& value) {
    std::size_t i = 0;
    while (i < text.size() && model_space(text[i])) {
        ++i;
    }
    if (i == text.size()) {
        return false;
    }
    if (text[i] == '+' || text[i] == '-') {
        return false;
    }
    uint64_t magnitude = 0;
    bool too_big = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        magnitude = magnitude * 10 + static_cast<uint64_t>(text[i] - '0');
        if (magnitude > UINT32_MAX) {
            too_big = true;
            magnitude = UINT32_MAX + 1ull;  // stays above the limit, never overflows
        }
    }
    if (too_big) {
        value = UINT32_MAX;
    } else {
        value = static_cast<uint32_t>(magnitude);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_begin();
    const std::string_view text = as_text(data, size);
    constexpr uint32_t untouched = 0xdeadbeef;
    uint32_t got = untouched;
    uint32_t want = untouched;
    const bool got_set = parse_config_number(text, got);
    const bool want_set = model_number(text, want);
    FUZZ_CHECK(got_set == want_set && got == want,
               "parse_config_number('" + printable(text) + "') gave " +
                   (got_set ? std::to_string(got) : "no value") + ", the model " +
                   (want_set ? std::to_string(want) : "no value"));
    return 0;
}
