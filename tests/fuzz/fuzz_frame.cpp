// handle_frame on a heap buffer of exactly the frame's length, so that the
// address sanitizer catches a read past its end, checked against a statement of
// which frames are important. The input is a flags byte (bit 0: is_big_endian),
// a count of ports (modulo 9), the ports as two bytes each, high byte first,
// then the frame.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "clock.h"
#include "fuzz.h"
#include "globals.h"
#include "traffic_filter.h"

namespace {

const timespec match_time{4242, 4242};
timespec fixed_clock() {
    return match_time;
}

struct Verdict {
    bool important = false;
    uint16_t src_port = 0;
    uint16_t dst_port = 0;
};

// An Ethernet frame with EtherType 0x0800 and IPv4 protocol 6 or 17 whose
// transport header, 4 x IHL bytes behind the IPv4 header at byte 14, starts
// with a listed source or destination port; the frame holds the source address
// (bytes 26 to 29) and both ports. Unless is_big_endian is set, the ports are
// read high byte first.
Verdict model(const std::vector<unsigned char>& f, const std::vector<uint16_t>& listed,
              bool big_endian) {
    Verdict v;
    if (f.size() < 24 || f[12] != 0x08 || f[13] != 0x00 || (f[23] != 6 && f[23] != 17)) {
        return v;
    }
    const std::size_t transport = 14 + 4 * (f[14] & 0x0f);
    if (f.size() < 30 || f.size() < transport + 4) {
        return v;
    }
    auto port = [&](std::size_t at) {
        return static_cast<uint16_t>(big_endian ? f[at] | f[at + 1] << 8 : f[at] << 8 | f[at + 1]);
    };
    v.src_port = port(transport);
    v.dst_port = port(transport + 2);
    auto is_listed = [&](uint16_t p) {
        return std::find(listed.begin(), listed.end(), p) != listed.end();
    };
    v.important = is_listed(v.src_port) || is_listed(v.dst_port);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_begin();
    clock_source = fixed_clock;
    std::size_t at = 0;
    const bool big_endian = size > at && (data[at++] & 1) != 0;
    const std::size_t count = size > at ? data[at++] % 9 : 0;
    std::vector<uint16_t> listed;
    for (std::size_t i = 0; i < count && at + 1 < size; ++i, at += 2) {
        listed.push_back(static_cast<uint16_t>(data[at] << 8 | data[at + 1]));
    }
    at = std::min(at, size);
    const std::vector<unsigned char> frame(data + at, data + size);
    is_big_endian = big_endian;
    ports = listed;

    // Exactly the frame's bytes on the heap, nothing after them.
    const std::unique_ptr<char[]> buffer(new char[frame.size()]);
    std::copy(frame.begin(), frame.end(), buffer.get());
    timespec idle_since{7, 7};
    char src_ip[4] = {1, 2, 3, 4};
    unsigned short src_port = 11;
    unsigned short dst_port = 12;
    handle_frame(buffer.get(), static_cast<unsigned int>(frame.size()), idle_since, src_ip,
                 src_port, dst_port);

    const Verdict want = model(frame, listed, big_endian);
    const bool reset = idle_since.tv_sec == match_time.tv_sec &&
                       idle_since.tv_nsec == match_time.tv_nsec &&
                       last_idle_timer_reset_reason == REASON_IMPORTANT_TRAFFIC;
    if (want.important) {
        fuzz_check(reset && fuzz_pauses() == 1, "an important frame did not restart the timer");
        fuzz_check(src_port == want.src_port && dst_port == want.dst_port,
                   "ports " + std::to_string(src_port) + " " + std::to_string(dst_port) +
                       ", the model " + std::to_string(want.src_port) + " " +
                       std::to_string(want.dst_port));
        fuzz_check(std::memcmp(src_ip, frame.data() + 26, 4) == 0, "wrong source address");
    } else {
        const char untouched_ip[4] = {1, 2, 3, 4};
        fuzz_check(idle_since.tv_sec == 7 && idle_since.tv_nsec == 7 &&
                       last_idle_timer_reset_reason == REASON_PROGRAM_START && fuzz_pauses() == 0 &&
                       src_port == 11 && dst_port == 12 &&
                       std::memcmp(src_ip, untouched_ip, 4) == 0,
                   "a frame that is not important changed the outputs");
    }
    return 0;
}
