#include "traffic/packet_prefilter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/settings.h"
#include "fixtures.h"

namespace {

using Frame = std::vector<unsigned char>;

// One pair of constants serves both families, as IPv4's protocol field and IPv6's next header use
// the same numbers.
constexpr unsigned char tcp = 6, udp = 17;

// An absent result means the program was refused, not that the frame was dropped. It is recorded
// as a failure here, because value_or(0) alone would let a refused program satisfy the callers
// that expect a drop.
bool passes(const std::vector<sock_filter>& program, const Frame& frame) {
    const auto kept = run_socket_filter(program, frame.data(), static_cast<unsigned>(frame.size()));
    EXPECT_TRUE(kept.has_value()) << "the kernel would refuse the program";
    return kept.value_or(0) != 0;
}

// Every listed port passes at either end, and the numbers next to the list's
// ends and gaps do not, also past the first blocks of a long list and in ranges.
TEST(PacketPrefilter, PassesListedPortsOnly) {
    std::vector<uint16_t> scattered;  // the longest kind of list that still fits
    // The even numbers 1000 to 4978: no two are adjacent, so none can be joined and the list needs
    // 1990 ranges.
    for (uint16_t p = 1000; p < 1000 + 2 * 1990; p += 2) scattered.push_back(p);
    struct Case {
        const char* name;
        std::vector<uint16_t> listed;
        std::vector<uint16_t> unlisted;
    };
    // In the first case 22 << 8 is 5632, port 22 with its two bytes swapped, so a program that
    // compares in the wrong byte order is caught.
    const Case cases[] = {
        {"one port", {22}, {21, 23, 0, 65535, 22 << 8}},
        {"unsorted, duplicates", {443, 22, 80, 22, 443}, {23, 81, 442, 444}},
        {"a run joined into a range", {5000, 5001, 5002, 5003, 7}, {4999, 5004, 6, 8}},
        {"the ends of the number range", {0, 65535}, {1, 65534}},
        {"runs at both ends", {0, 1, 2, 65533, 65534, 65535}, {3, 65532}},
        {"scattered ports", scattered, {999, 1001, 1003, 4979, 4980, 4981}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<sock_filter> program = packet_prefilter(c.listed, false);
        ASSERT_LE(program.size(), max_prefilter_instructions);
        for (const uint16_t port : c.listed) {
            // The port under test stands first as source, then as destination. The other end is
            // 40000, which must stay out of all the lists or the unlisted checks below would fail.
            EXPECT_TRUE(passes(program, ipv4_frame(tcp, {10, 0, 0, 7}, port, 40000))) << port;
            EXPECT_TRUE(passes(program, ipv4_frame(udp, {10, 0, 0, 7}, 40000, port))) << port;
        }
        for (const uint16_t port : c.unlisted) {
            EXPECT_FALSE(passes(program, ipv4_frame(tcp, {10, 0, 0, 7}, port, 40000))) << port;
            EXPECT_FALSE(passes(program, ipv4_frame(udp, {10, 0, 0, 7}, 40000, port))) << port;
        }
    }
}

// An Ethernet frame of IPv6 whose fixed header names `next` as the next header,
// followed by two 16-bit numbers where TCP and UDP keep their ports.
Frame ipv6_frame(unsigned char next, unsigned short first, unsigned short second) {
    // 14 bytes of Ethernet header, 40 of IPv6 and 8 of what follows make 62. The next header is
    // byte 6 of the IPv6 header, so 14 + 6 = 20, and the ports start at 14 + 40 = 54.
    Frame frame(14 + 40 + 8, 0);
    frame[12] = 0x86;
    frame[13] = 0xdd;
    frame[14] = 0x60;
    frame[20] = next;
    // Network byte order, high byte first: 51234 is stored as 0xc8, 0x22.
    frame[54] = static_cast<unsigned char>(first >> 8);
    frame[55] = static_cast<unsigned char>(first);
    frame[56] = static_cast<unsigned char>(second >> 8);
    frame[57] = static_cast<unsigned char>(second);
    return frame;
}

Frame cut(Frame frame, std::size_t length) {
    frame.resize(length);
    return frame;
}

TEST(PacketPrefilter, Ipv6WhenTheWatchIsOn) {
    std::vector<uint16_t> too_many;
    for (uint16_t p = 1000; p < 1000 + 2 * 2100; p += 2) too_many.push_back(p);
    // Port 22 is listed here as well, so all the non-empty programs below share the listed port
    // that the cases are written for.
    too_many.push_back(22);
    struct Case {
        const char* name;
        Frame frame;
        bool passes;  // with the watch on and the port 22 listed
    };
    // The ports end at byte 58, hence the cuts at 58 and 57. For options, the two numbers double
    // as header fields: 1 is stored as next header 0 and length 1, which means 16 bytes, and 54 +
    // 16 lies past the 62 held. In the later fragment, 6 << 8 names TCP and 8 is a non-zero
    // offset, so no ports follow. ICMPv6, ESP and no next header carry 22 to show that the
    // protocol is checked before the ports.
    const Case cases[] = {
        {"TCP to a listed port", ipv6_frame(tcp, 51234, 22), true},
        {"UDP from a listed port", ipv6_frame(udp, 22, 51234), true},
        {"TCP between unlisted ports", ipv6_frame(tcp, 1001, 2001), false},
        {"just long enough for the ports", cut(ipv6_frame(udp, 9, 22), 58), true},
        {"one byte short of the ports", cut(ipv6_frame(udp, 9, 22), 57), false},
        // The "ports" make a header that chains to another one the frame
        // no longer holds: the walk reads past its end and drops it.
        {"hop-by-hop options cut short", ipv6_frame(0, 1, 2), false},
        {"routing header cut short", ipv6_frame(43, 1, 2), false},
        {"fragment header cut short", ipv6_frame(44, 1, 2), false},
        {"destination options cut short", ipv6_frame(60, 1, 2), false},
        {"later fragment", ipv6_frame(44, 6 << 8, 8), false},
        {"authentication header, not walked", ipv6_frame(51, 1, 2), true},
        {"extension header of a short frame", cut(ipv6_frame(0, 1, 2), 21), false},
        {"ICMPv6", ipv6_frame(58, 22, 22), false},
        {"ESP", ipv6_frame(50, 22, 22), false},
        {"no next header", ipv6_frame(59, 22, 22), false},
        {"IPv6 type, too short for a next header", cut(ipv6_frame(tcp, 22, 22), 20), false},
        {"IPv4 TCP to a listed port", ipv4_frame(tcp, {10, 0, 0, 7}, 999, 22), true},
        {"IPv4 between unlisted ports", ipv4_frame(tcp, {10, 0, 0, 7}, 1001, 2001), false},
    };
    const std::vector<sock_filter> on = packet_prefilter({22}, true);
    const std::vector<sock_filter> off = packet_prefilter({22}, false);
    const std::vector<sock_filter> fallback = packet_prefilter(too_many, true);
    const std::vector<sock_filter> nothing = packet_prefilter({}, true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The shortest frame above has 20 bytes, so byte 12 is there to read. It is 0x08 for IPv4
        // and 0x86 for IPv6.
        const bool ipv4 = c.frame[12] == 0x08;
        EXPECT_EQ(passes(on, c.frame), c.passes);
        EXPECT_EQ(passes(off, c.frame), ipv4 && c.passes);
        EXPECT_TRUE(passes(fallback, c.frame)) << "the fallback leaves IPv6 to user space";
        // With no port listed even the authentication header is dropped, which the program for
        // port 22 lets through.
        EXPECT_FALSE(passes(nothing, c.frame));
    }
}

TEST(PacketPrefilter, ProgramsStayWithinTheKernelsLimit) {
    for (const bool ipv6 : {false, true}) {
        for (std::size_t count : {0, 1, 100, 1990, 2100, 30000}) {
            std::vector<uint16_t> list;
            for (std::size_t i = 0; i < count; ++i) list.push_back(static_cast<uint16_t>(2 * i));
            const std::vector<sock_filter> program = packet_prefilter(list, ipv6);
            EXPECT_GE(program.size(), 1u);
            EXPECT_LE(program.size(), max_prefilter_instructions) << count << " ports";
            // Only acceptance matters here: an empty frame may be dropped, but the result must
            // hold a value.
            EXPECT_TRUE(run_socket_filter(program, nullptr, 0).has_value());
        }
    }
}

// A list the program cannot hold is told apart, with the count of its ranges,
// and warned about in the words the operator sees.
TEST(PacketPrefilter, ListTooLongForTheProgramIsWarnedAbout) {
    const auto scattered = [](std::size_t count) {
        std::vector<uint16_t> list;
        for (std::size_t i = 0; i < count; ++i) list.push_back(static_cast<uint16_t>(1000 + 2 * i));
        return list;
    };
    std::vector<uint16_t> every_port;
    for (unsigned p = 0; p < 65536; ++p) every_port.push_back(static_cast<uint16_t>(p));
    std::vector<uint16_t> runs;  // 3000 ports in 30 runs of 100
    for (unsigned p = 0; p < 6000; ++p) {
        if (p / 100 % 2 == 0)
            runs.push_back(static_cast<uint16_t>(p));
    }
    EXPECT_EQ(prefilter_ranges_left_out({}, true), 0u);
    EXPECT_EQ(prefilter_ranges_left_out({22, 80, 443}, true), 0u);
    EXPECT_EQ(prefilter_ranges_left_out(scattered(1990), false), 0u);
    EXPECT_EQ(prefilter_ranges_left_out(scattered(2100), false), 2100u);
    EXPECT_EQ(prefilter_ranges_left_out(scattered(30000), true), 30000u);
    EXPECT_EQ(prefilter_ranges_left_out(every_port, true), 0u) << "one range";
    EXPECT_EQ(prefilter_ranges_left_out(runs, true), 0u);

    edit_settings().ports = scattered(1990);
    edit_settings().ipv6_traffic_enabled = false;
    take_warnings();
    warn_if_ports_too_long_for_prefilter(settings());
    EXPECT_TRUE(take_warnings().empty());
    edit_settings().ports = scattered(3000);
    warn_if_ports_too_long_for_prefilter(settings());
    EXPECT_EQ(take_warnings(),
              std::vector<std::string>{"The ports list is too long for the in-kernel filter (3000 "
                                       "ranges), every frame is judged in the daemon"});
}

// The list keeps the file's order (and its repeats) for what is printed, and
// answers for any of the 65,536 numbers.
TEST(PortList, KeepsTheOrderAndLooksEveryNumberUp) {
    PortList list = {443, 22, 443, 0, 65535};
    EXPECT_EQ(std::vector<uint16_t>(list.begin(), list.end()),
              (std::vector<uint16_t>{443, 22, 443, 0, 65535}));
    int listed = 0;
    for (unsigned p = 0; p < 65536; ++p) listed += list.contains(static_cast<uint16_t>(p));
    // Five entries but four distinct numbers, as 443 is there twice.
    EXPECT_EQ(listed, 4);
    EXPECT_TRUE(list.contains(0) && list.contains(22) && list.contains(443) &&
                list.contains(65535));
    // Clearing has to reset the lookup along with the sequence, and push_back has to fill both
    // again.
    list.clear();
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(list.contains(22));
    list.push_back(7);
    EXPECT_TRUE(list.contains(7));
    EXPECT_EQ(list.size(), 1u);
}

}  // namespace
