// The line that "who | wc -l" prints, read as the number of logged-on users.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz.h"
#include "checks/user_check.h"

namespace {

// White space, then decimal digits; no digit gives 0, and a count above
// 4294967295 stays 4294967295, so that no count of users reads as none.
unsigned int model_count(const char* line) {
    std::size_t i = 0;
    while (line[i] != '\0' && model_space(line[i])) {
        ++i;
    }
    uint64_t count = 0;
    for (; line[i] >= '0' && line[i] <= '9'; ++i) {
        count = std::min<uint64_t>(count * 10 + static_cast<uint64_t>(line[i] - '0'), UINT32_MAX);
    }
    return static_cast<unsigned int>(count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_begin();
    // A C string as fgets leaves it: the bytes and a terminating zero.
    const std::unique_ptr<char[]> line(new char[size + 1]);
    std::memcpy(line.get(), data, size);
    line[size] = '\0';
    const unsigned int got = parse_user_count(line.get());
    const unsigned int want = model_count(line.get());
    FUZZ_CHECK(got == want, "count " + std::to_string(got) + " from '" + printable(line.get()) +
                                "', the model " + std::to_string(want));
    return 0;
}
