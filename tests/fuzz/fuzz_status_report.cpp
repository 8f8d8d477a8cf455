// A status file as idlewarden --status reads it: any bytes, since the file may
// be damaged or another program's. The answer is text or an error, never both,
// and never a crash on a missing, misplaced or mistyped field.
#include <string>

#include "cli/status_command.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_begin();
    const std::string text(as_text(data, size));
    std::string error;
    const std::string report =
        status_report(text, 1797987600.0, "10.0.0.5 40000 10.0.0.1 22", error);
    FUZZ_CHECK(report.empty() != error.empty(), "an answer and an error at once, or neither");
    return 0;
}
