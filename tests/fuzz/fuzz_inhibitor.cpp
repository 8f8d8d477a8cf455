// What logind says about an inhibitor: its mode and colon-separated `what`
// decide whether it blocks sleep, and its texts are shown in the log made safe.
// The input is the mode, what, who and why, separated by "%%\n".
#include <string>

#include "fuzz.h"
#include "config/settings.h"
#include "checks/inhibitor_check.h"

namespace {

// "block" mode, and "sleep" or "idle" among the colon-separated words.
bool model_blocks(const Inhibitor& inhibitor) {
    if (inhibitor.mode != "block") {
        return false;
    }
    std::string_view what = inhibitor.what;
    for (;;) {
        const std::size_t colon = what.find(':');
        const std::string_view word = what.substr(0, colon);
        if (word == "sleep" || word == "idle") {
            return true;
        }
        if (colon == std::string_view::npos) {
            return false;
        }
        what.remove_prefix(colon + 1);
    }
}

// At most max_shown_bus_text bytes; when that cuts the text, the cut moves back
// to the start of a character (a byte that is no UTF-8 continuation byte) and
// "..." follows. What is kept is escaped as every quoted value is.
std::string model_shown(std::string_view text) {
    std::size_t keep = text.size();
    const bool cut = keep > max_shown_bus_text;
    if (cut) {
        keep = max_shown_bus_text;
        while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xc0) == 0x80) {
            --keep;
        }
    }
    const std::string out = model_escaped(text.substr(0, keep));
    return cut ? out + "..." : out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_begin();
    const std::vector<std::string_view> parts = split_parts(as_text(data, size), 4);
    Inhibitor inhibitor;
    inhibitor.mode = parts[0];
    inhibitor.what = parts[1];
    inhibitor.who = parts[2];
    inhibitor.why = parts[3];
    FUZZ_CHECK(blocks_sleep(inhibitor) == model_blocks(inhibitor),
               "blocks_sleep for mode '" + printable(inhibitor.mode) + "' what '" +
                   printable(inhibitor.what) + "' differs from the model");
    for (const std::string& text : {inhibitor.who, inhibitor.why}) {
        const std::string got = shown_bus_text(text);
        const std::string want = model_shown(text);
        FUZZ_CHECK(got == want, "shown_bus_text('" + printable(text) + "') gave '" +
                                    printable(got) + "', the model '" + printable(want) + "'");
    }
    return 0;
}
