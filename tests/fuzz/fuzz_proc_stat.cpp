// Two samples of /proc/stat through the CPU monitor. The input is a first line
// with the threshold, then the two samples, the pieces separated by "%%\n".
#include <string>

#include "checks/cpu_monitor.h"
#include "checks/reasons.h"
#include "config/settings.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_begin();
    const std::vector<std::string_view> parts = split_parts(as_text(data, size), 3);
    std::string_view header = parts[0];
    edit_settings().cpu_usage_threshold = take_number(header);
    for (int sample = 1; sample <= 2; ++sample) {
        const std::string_view text = parts[sample];
        const bool busy = cpu_is_busy_text(text);
        uint32_t total = 0;
        uint32_t idle = 0;
        parse_cpu_line(text, total, idle);
        FUZZ_CHECK(registered<CpuCheck>().state.last_jiffy_count == total &&
                       registered<CpuCheck>().state.last_idle_jiffy_count == idle,
                   "sample " + std::to_string(sample) + " stored other counters than it holds");
        // Usage is at most 100 percent.
        FUZZ_CHECK(!busy || edit_settings().cpu_usage_threshold < 100,
                   "busy at a threshold of " + std::to_string(edit_settings().cpu_usage_threshold));
    }
    // The same counters again: no tick was counted, so the CPU was not busy.
    FUZZ_CHECK(!cpu_is_busy_text(parts[2]), "busy on an unchanged sample");
    return 0;
}
