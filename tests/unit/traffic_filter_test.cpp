#include "traffic/traffic_filter.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/idle_timer.h"
#include "config/settings.h"
#include "fixtures.h"
#include "traffic/packet_prefilter.h"

namespace {

using Frame = std::vector<unsigned char>;
using Address = std::array<unsigned char, 4>;

constexpr unsigned char tcp = 6, udp = 17, icmp = 1;
const std::vector<unsigned char> source = {10, 0, 0, 7};

Frame with_bytes(Frame frame, std::size_t offset, std::vector<unsigned char> bytes) {
    std::copy(bytes.begin(), bytes.end(), frame.begin() + static_cast<long>(offset));
    return frame;
}

// IPv4 behind an 802.1Q tag: the tag sits between the addresses and the type.
Frame vlan_frame() {
    const Frame inner = ipv4_frame(tcp, source, 999, 22);
    Frame frame(inner.size() + 4);
    for (std::size_t i = 0; i < inner.size(); ++i) {
        frame[i < 12 ? i : i + 4] = inner[i];
    }
    frame[12] = 0x81;
    frame[13] = 0x00;
    frame[15] = 0x05;  // VLAN 5
    return frame;
}

// An IHL of 0: the "ports" are the first four bytes of the IPv4 header, here
// version and IHL 0x40, TOS 0, and a total length of 22.
Frame ihl_zero_frame(unsigned char length_low) {
    return with_bytes(ipv4_frame(tcp, source, 1, 2), 14, {0x40, 0x00, 0x00, length_low});
}

struct FrameCase {
    const char* name;
    Frame frame;
    std::vector<uint16_t> listed;
    bool important;
    unsigned short src_port = 0, dst_port = 0;
    unsigned int length = 0;  // 0: the whole frame
    bool big_endian = false;
};

std::vector<FrameCase> frame_cases() {
    const Frame tcp_to_22 = ipv4_frame(tcp, source, 999, 22);
    return {
        {"TCP to a listed port", tcp_to_22, {22}, true, 999, 22},
        {"TCP from a listed port", ipv4_frame(tcp, source, 22, 999), {22}, true, 22, 999},
        {"UDP from a listed port", ipv4_frame(udp, source, 53, 888), {53}, true, 53, 888},
        {"UDP to a listed port", ipv4_frame(udp, source, 888, 53), {80, 53}, true, 888, 53},
        {"both ports listed", ipv4_frame(tcp, source, 53, 22), {22, 53}, true, 53, 22},
        {"port listed twice", tcp_to_22, {22, 22}, true, 999, 22},
        {"high ports", ipv4_frame(udp, source, 65535, 40000), {40000}, true, 65535, 40000},
        {"unlisted ports", ipv4_frame(tcp, source, 1000, 2000), {22, 53}, false},
        {"empty list", tcp_to_22, {}, false},
        {"ARP", with_bytes(tcp_to_22, 12, {0x08, 0x06}), {22}, false},
        {"IPv6", with_bytes(tcp_to_22, 12, {0x86, 0xDD}), {22}, false},
        {"VLAN type in front of an IPv4 frame",
         with_bytes(tcp_to_22, 12, {0x81, 0x00}),
         {22},
         false},
        {"VLAN-tagged IPv4", vlan_frame(), {22}, false},
        {"ICMP", ipv4_frame(icmp, source, 999, 22), {22}, false},
        {"SCTP", ipv4_frame(132, source, 999, 22), {22}, false},
        {"IHL 6 puts the ports behind the options",
         ipv4_frame(tcp, source, 999, 22, 6),
         {22},
         true,
         999,
         22},
        {"IHL 6 with ports where IHL 5 has them", with_bytes(tcp_to_22, 14, {0x46}), {22}, false},
        {"IHL 15", ipv4_frame(udp, source, 53, 888, 15), {53}, true, 53, 888},
        {"IHL 0 compares the IPv4 header", ihl_zero_frame(22), {22}, true, 0x4000, 22},
        {"IHL 0, header matching nothing", ihl_zero_frame(84), {22}, false},
        // Only the fragment at offset 0 carries the transport header; the
        // bytes where a later one has "ports" are payload.
        {"later fragment", with_bytes(tcp_to_22, 20, {0x00, 0xB9}), {22}, false},
        {"last fragment, highest offset", with_bytes(tcp_to_22, 20, {0x1F, 0xFF}), {22}, false},
        {"later fragment, more to come", with_bytes(tcp_to_22, 20, {0x20, 0x01}), {22}, false},
        {"first fragment", with_bytes(tcp_to_22, 20, {0x20, 0x00}), {22}, true, 999, 22},
        {"don't fragment", with_bytes(tcp_to_22, 20, {0x40, 0x00}), {22}, true, 999, 22},
        {"reserved flag, offset 0", with_bytes(tcp_to_22, 20, {0x80, 0x00}), {22}, true, 999, 22},
        {"big-endian host reads the ports unswapped", tcp_to_22, {22}, false, 0, 0, 0, true},
        {"big-endian host, swapped port listed",
         tcp_to_22,
         {0x1600},
         true,
         0xE703,
         0x1600,
         0,
         true},
        {"one byte short of the ports", tcp_to_22, {22}, false, 0, 0, 14 + 20 + 4 - 1},
        {"just long enough for the ports", tcp_to_22, {22}, true, 999, 22, 14 + 20 + 4},
        {"IHL 15, one byte short",
         ipv4_frame(udp, source, 53, 888, 15),
         {53},
         false,
         0,
         0,
         14 + 60 + 4 - 1},
        {"IHL 0, one byte short of the address", ihl_zero_frame(22), {22}, false, 0, 0, 29},
        {"IHL 0, address complete", ihl_zero_frame(22), {22}, true, 0x4000, 22, 30},
        {"no protocol byte", tcp_to_22, {22}, false, 0, 0, 23},
        {"addresses only", tcp_to_22, {22}, false, 0, 0, 12},
    };
}

// Judges `length` bytes of `frame` with handle_frame: true when it was important.
bool judged_important(const Frame& frame, unsigned int length) {
    fake_time::install(1000.0);
    const std::vector<char> buffer(frame.begin(), frame.begin() + length);
    IdleTimer idle_since = idle_timer_at(7.0);
    IpAddress src_ip;
    unsigned short src_port = 0, dst_port = 0;
    handle_frame(buffer.data(), length, idle_since, src_ip, src_port, dst_port);
    return fake_time::pauses() == 1;
}

// Hands `length` bytes of `frame` to handle_frame at 1000.5, with outputs that
// hold earlier values. An important frame leaves its ports, `source` and a
// timer restarted before the one pause; any other leaves everything as it was,
// without a pause. The buffer is exactly the bytes the read returned, so that
// a read past them shows under the address sanitizer.
void expect_judgement(const Frame& frame, unsigned int length, bool important,
                      unsigned short expected_src_port, unsigned short expected_dst_port,
                      const char* source) {
    fake_time::install(1000.5);
    ASSERT_LE(length, frame.size());
    const std::vector<char> buffer(frame.begin(), frame.begin() + length);

    IdleTimer idle_since = idle_timer_at(7.0);
    idle_since.reason = REASON_CPU_USAGE;
    IpAddress src_ip = ipv4_address({1, 2, 3, 4});
    unsigned short src_port = 11, dst_port = 12;
    handle_frame(buffer.data(), length, idle_since, src_ip, src_port, dst_port);

    if (important) {
        EXPECT_EQ(src_port, expected_src_port);
        EXPECT_EQ(dst_port, expected_dst_port);
        EXPECT_EQ(ip_address_to_string(src_ip), source);
        EXPECT_EQ(timespec_to_double(idle_since), 1000.5) << "restarted before the pause";
        EXPECT_EQ(idle_since.reason, REASON_IMPORTANT_TRAFFIC);
        EXPECT_EQ(fake_time::pauses(), 1);
    } else {
        EXPECT_EQ(src_port, 11);
        EXPECT_EQ(dst_port, 12);
        EXPECT_EQ(ip_address_to_string(src_ip), "1.2.3.4");
        EXPECT_EQ(timespec_to_double(idle_since), 7.0);
        EXPECT_EQ(idle_since.reason, REASON_CPU_USAGE);
        EXPECT_EQ(fake_time::pauses(), 0);
    }
}

TEST(TrafficFilter, Frames) {
    for (const FrameCase& c : frame_cases()) {
        SCOPED_TRACE(c.name);
        edit_settings().ports = c.listed;
        is_big_endian = c.big_endian;
        const unsigned int length = c.length == 0 ? c.frame.size() : c.length;
        expect_judgement(c.frame, length, c.important, c.src_port, c.dst_port, "10.0.0.7");
    }
}

// The kernel's prefilter passes exactly the frames of the table that
// handle_frame judges important, for the listed ports of each case and for an
// empty list; with a list too long for one program it passes every frame that
// handle_frame would judge with some port listed. The cases that feign a
// big-endian host on this one are left out: the kernel reads ports in network
// order on every host.
TEST(TrafficFilter, PrefilterPassesWhatHandleFrameCouldJudgeImportant) {
    std::vector<uint16_t> every_port(65536);
    for (std::size_t p = 0; p < every_port.size(); ++p) every_port[p] = static_cast<uint16_t>(p);
    // Scattered ports cannot be joined into ranges: two thousand of them are
    // too many for one program.
    std::vector<uint16_t> scattered;
    for (uint16_t p = 41000; p < 45200; p += 2) scattered.push_back(p);

    is_big_endian = std::endian::native == std::endian::big;
    for (const FrameCase& c : frame_cases()) {
        if (c.big_endian != (std::endian::native == std::endian::big)) {
            continue;
        }
        SCOPED_TRACE(c.name);
        const unsigned int length = c.length == 0 ? c.frame.size() : c.length;
        std::vector<uint16_t> long_list = scattered;
        long_list.insert(long_list.end(), c.listed.begin(), c.listed.end());
        struct List {
            const char* name;
            std::vector<uint16_t> ports;
            std::vector<uint16_t> reference;  // the list handle_frame judges with
        };
        const List lists[] = {
            {"the case's list", c.listed, c.listed},
            {"empty list", {}, {}},
            {"list that needs the fallback", long_list, every_port},
        };
        for (const List& list : lists) {
            SCOPED_TRACE(list.name);
            for (const uint32_t limit : {0u, 30u}) {
                SCOPED_TRACE(limit == 0 ? "every segment counts" : "data segments only");
                edit_settings().ports = list.reference;
                edit_settings().connection_idle_limit = limit;
                forget_tcp_flows();
                const bool important = judged_important(c.frame, length);
                const auto kept = run_socket_filter(packet_prefilter(list.ports, false, limit > 0),
                                                    c.frame.data(), length);
                ASSERT_TRUE(kept.has_value()) << "the kernel would refuse the program";
                EXPECT_EQ(*kept != 0, important);
                if (*kept != 0) {
                    EXPECT_GE(*kept, length) << "a passed frame must arrive whole";
                }
            }
        }
    }
}

// The receive buffer still holds an important frame when a short one arrives:
// only the bytes of the new frame may decide.
TEST(TrafficFilter, StaleBytesNeverDecide) {
    fake_time::install(1000.0);
    edit_settings().ports = {22};
    std::vector<char> buffer(1514, 0);
    const Frame old = ipv4_frame(tcp, source, 999, 22);
    std::memcpy(buffer.data(), old.data(), old.size());

    IdleTimer idle_since = idle_timer_at(7.0);
    IpAddress src_ip = ipv4_address({1, 2, 3, 4});
    unsigned short src_port = 11, dst_port = 12;
    for (unsigned int length : {0u, 14u, 29u, 37u}) {
        handle_frame(buffer.data(), length, idle_since, src_ip, src_port, dst_port);
    }
    EXPECT_EQ(fake_time::pauses(), 0);
    EXPECT_EQ(timespec_to_double(idle_since), 7.0);
    EXPECT_EQ(idle_since.reason, REASON_PROGRAM_START);

    handle_frame(buffer.data(), 1514, idle_since, src_ip, src_port, dst_port);
    EXPECT_EQ(fake_time::pauses(), 1);
    EXPECT_EQ(dst_port, 22);
}

TEST(TrafficFilter, BytesNeeded) {
    const std::pair<unsigned char, unsigned int> cases[] = {
        {0, 30}, {1, 30}, {3, 30}, {4, 34}, {5, 38}, {6, 42}, {15, 78}, {0x45, 38}, {0xff, 78},
    };
    for (const auto& [byte, needed] : cases) {
        EXPECT_EQ(frame_bytes_needed(byte), needed) << "byte 14 = " << int{byte};
    }
}

TEST(TrafficFilter, Byteswap) {
    char bytes[3] = {0x12, 0x34, 0x56};
    byteswap(bytes);
    EXPECT_EQ(bytes[0], 0x34);
    EXPECT_EQ(bytes[1], 0x12);
    EXPECT_EQ(bytes[2], 0x56);
}

TEST(TrafficFilter, IpToString) {
    const std::pair<Address, const char*> cases[] = {
        {{10, 0, 0, 7}, "10.0.0.7"},
        {{127, 0, 0, 1}, "127.0.0.1"},
        {{0, 0, 0, 0}, "0.0.0.0"},
        {{255, 255, 255, 255}, "255.255.255.255"},
        {{192, 168, 1, 254}, "192.168.1.254"},
    };
    for (const auto& [address, expected] : cases) {
        std::string text = "previous contents that are longer";
        ip_to_string(address.data(), text);
        EXPECT_EQ(text, expected);
    }
}

// ---- IPv6 ----

constexpr unsigned char hop_by_hop = 0, routing = 43, fragment = 44, authentication = 51,
                        destination_options = 60, icmpv6 = 58, esp = 50, no_next_header = 59;

// One extension header: its type and its bytes after the next-header byte.
struct Extension {
    unsigned char type;
    std::vector<unsigned char> rest;
};

// An options or routing header of `units` 8-byte units in all.
Extension with_length_byte(unsigned char type, unsigned char length, std::size_t size) {
    Extension e{type, std::vector<unsigned char>(size - 1, 0)};
    e.rest[0] = length;
    return e;
}
Extension options(unsigned char type, unsigned int units = 1) {
    return with_length_byte(type, static_cast<unsigned char>(units - 1), units * 8);
}
// An authentication header of `words` 4-byte words in all (its length byte is words - 2).
Extension auth(unsigned int words) {
    return with_length_byte(authentication, static_cast<unsigned char>(words - 2), words * 4);
}
// A fragment header at `offset` 8-byte units, with the more-fragments flag set.
Extension fragment_at(unsigned int offset) {
    Extension e{fragment, std::vector<unsigned char>(7, 0)};
    const unsigned int field = offset << 3 | 1;
    e.rest[1] = static_cast<unsigned char>(field >> 8);
    e.rest[2] = static_cast<unsigned char>(field & 0xff);
    return e;
}

// fe80::1 -> ff02::1 carrying `chain`, then `protocol` with the two ports and
// four bytes more of its header.
Frame ipv6_frame(std::vector<Extension> chain, unsigned char protocol, unsigned short src_port,
                 unsigned short dst_port) {
    Frame frame(14 + 40, 0);
    frame[12] = 0x86;
    frame[13] = 0xDD;
    frame[14] = 0x60;
    frame[14 + 7] = 64;                                    // hop limit
    frame[22] = 0xfe, frame[23] = 0x80, frame[37] = 0x01;  // fe80::1
    frame[38] = 0xff, frame[39] = 0x02, frame[53] = 0x01;  // ff02::1
    std::size_t next_at = 20;
    for (const Extension& e : chain) {
        frame[next_at] = e.type;
        next_at = frame.size();
        frame.push_back(0);
        frame.insert(frame.end(), e.rest.begin(), e.rest.end());
    }
    frame[next_at] = protocol;
    for (unsigned short port : {src_port, dst_port}) {
        frame.push_back(static_cast<unsigned char>(port >> 8));
        frame.push_back(static_cast<unsigned char>(port & 0xff));
    }
    frame.insert(frame.end(), 4, 0);
    return frame;
}

struct Ipv6Case {
    const char* name;
    Frame frame;
    bool important;
    unsigned short src_port = 0, dst_port = 0;
    unsigned int cut = 0;  // bytes taken off the end of the frame
    bool watch = true;     // ipv6_traffic_enabled
};

std::vector<Ipv6Case> ipv6_cases() {
    const Frame udp_to_22 = ipv6_frame({}, udp, 51234, 22);
    std::vector<Extension> eight(8, options(destination_options));
    std::vector<Extension> nine(9, options(destination_options));
    return {
        {"UDP to a listed port", udp_to_22, true, 51234, 22},
        {"TCP from a listed port", ipv6_frame({}, tcp, 22, 40000), true, 22, 40000},
        {"unlisted ports", ipv6_frame({}, tcp, 1000, 2000), false},
        {"watch off", udp_to_22, false, 0, 0, 0, false},
        {"hop-by-hop options", ipv6_frame({options(hop_by_hop)}, tcp, 999, 22), true, 999, 22},
        {"routing header of 24 bytes", ipv6_frame({options(routing, 3)}, udp, 999, 22), true, 999,
         22},
        {"destination options", ipv6_frame({options(destination_options, 2)}, tcp, 999, 22), true,
         999, 22},
        {"authentication header of 24 bytes", ipv6_frame({auth(6)}, tcp, 999, 22), true, 999, 22},
        {"first fragment", ipv6_frame({fragment_at(0)}, udp, 999, 22), true, 999, 22},
        {"fragment that is not the first", ipv6_frame({fragment_at(185)}, udp, 999, 22), false},
        {"every kind in one chain",
         ipv6_frame({options(hop_by_hop), options(destination_options), options(routing, 2),
                     fragment_at(0), auth(4), options(destination_options)},
                    tcp, 999, 22),
         true, 999, 22},
        {"eight extension headers", ipv6_frame(eight, tcp, 999, 22), true, 999, 22},
        {"nine extension headers", ipv6_frame(nine, tcp, 999, 22), false},
        {"ICMPv6", ipv6_frame({}, icmpv6, 999, 22), false},
        {"ICMPv6 behind hop-by-hop", ipv6_frame({options(hop_by_hop)}, icmpv6, 999, 22), false},
        {"ESP hides the transport header", ipv6_frame({}, esp, 999, 22), false},
        {"no next header", ipv6_frame({}, no_next_header, 999, 22), false},
        // The length byte of a header claims more than the frame holds: the
        // ports would be read past its end.
        {"header longer than the frame",
         ipv6_frame({with_length_byte(hop_by_hop, 200, 8)}, tcp, 999, 22), false},
        {"frame ends inside a header's second unit",
         ipv6_frame({options(routing, 2)}, tcp, 999, 22), false, 0, 0, 8 + 8},
        {"frame ends inside a header's first unit", ipv6_frame({options(routing, 2)}, tcp, 999, 22),
         false, 0, 0, 8 + 16 - 4},
        {"one byte short of the ports", udp_to_22, false, 0, 0, 4 + 1},
        {"just long enough for the ports", udp_to_22, true, 51234, 22, 4},
        {"behind a header, one byte short", ipv6_frame({auth(6)}, tcp, 999, 22), false, 0, 0, 5},
        {"shorter than the IPv6 header", udp_to_22, false, 0, 0, 8 + 1},
    };
}

TEST(TrafficFilter, Ipv6Frames) {
    for (const Ipv6Case& c : ipv6_cases()) {
        SCOPED_TRACE(c.name);
        edit_settings().ports = {22};
        edit_settings().ipv6_traffic_enabled = c.watch;
        ASSERT_LE(c.cut, c.frame.size());
        const unsigned int length = static_cast<unsigned int>(c.frame.size() - c.cut);
        expect_judgement(c.frame, length, c.important, c.src_port, c.dst_port, "fe80::1");
    }
}

// With the IPv6 watch on, the prefilter passes every IPv6 frame of the table
// that handle_frame judges important, for a short list and for one that needs
// the fallback; frames behind extension headers may pass without being
// important, as only user space walks the chain. With the watch off, and with
// an empty list, it passes none.
TEST(TrafficFilter, PrefilterPassesImportantIpv6Frames) {
    std::vector<uint16_t> long_list = {22};
    for (uint16_t p = 41000; p < 45200; p += 2) long_list.push_back(p);
    for (const Ipv6Case& c : ipv6_cases()) {
        SCOPED_TRACE(c.name);
        const unsigned int length = static_cast<unsigned int>(c.frame.size() - c.cut);
        edit_settings().ports = {22};
        edit_settings().ipv6_traffic_enabled = c.watch;
        const bool important = judged_important(c.frame, length);
        const auto passes = [&](const std::vector<uint16_t>& list, bool ipv6) {
            const auto kept =
                run_socket_filter(packet_prefilter(list, ipv6), c.frame.data(), length);
            EXPECT_TRUE(kept.has_value()) << "the kernel would refuse the program";
            return kept.value_or(0) >= length;
        };
        if (important) {
            EXPECT_TRUE(passes({22}, c.watch));
            EXPECT_TRUE(passes(long_list, c.watch));
        }
        EXPECT_FALSE(passes({22}, false));
        EXPECT_FALSE(passes({}, c.watch));
    }
}

// The prefilter walks two extension headers itself: behind them it judges the
// ports as handle_frame does and drops later fragments; only what is still
// undecided after two headers, or behind an authentication header, reaches
// user space.
TEST(TrafficFilter, PrefilterWalksTwoIpv6ExtensionHeaders) {
    const Extension hop = options(hop_by_hop), dest = options(destination_options, 2),
                    route = options(routing, 3);
    struct Case {
        const char* name;
        Frame frame;
        bool passes;
    };
    const Case cases[] = {
        {"hop-by-hop, listed port", ipv6_frame({hop}, tcp, 999, 22), true},
        {"hop-by-hop, unlisted ports", ipv6_frame({hop}, tcp, 999, 1000), false},
        {"destination options, unlisted", ipv6_frame({dest}, udp, 999, 1000), false},
        {"routing, listed source port", ipv6_frame({route}, udp, 22, 1000), true},
        {"first fragment, listed", ipv6_frame({fragment_at(0)}, udp, 999, 22), true},
        {"first fragment, unlisted", ipv6_frame({fragment_at(0)}, udp, 999, 1000), false},
        {"later fragment, listed", ipv6_frame({fragment_at(185)}, udp, 999, 22), false},
        {"two headers, listed", ipv6_frame({hop, dest}, tcp, 999, 22), true},
        {"two headers, unlisted", ipv6_frame({hop, route}, tcp, 999, 1000), false},
        {"fragment second, listed", ipv6_frame({hop, fragment_at(0)}, udp, 22, 9), true},
        {"fragment second, unlisted", ipv6_frame({hop, fragment_at(0)}, udp, 8, 9), false},
        {"later fragment second", ipv6_frame({hop, fragment_at(1)}, udp, 22, 22), false},
        {"ICMPv6 behind two headers", ipv6_frame({hop, dest}, icmpv6, 22, 22), false},
        {"three headers: undecided", ipv6_frame({hop, dest, route}, tcp, 999, 1000), true},
        {"authentication header: undecided", ipv6_frame({auth(6)}, tcp, 999, 1000), true},
        {"authentication second: undecided", ipv6_frame({hop, auth(4)}, tcp, 999, 1000), true},
        {"header longer than the frame",
         ipv6_frame({with_length_byte(hop_by_hop, 200, 8)}, tcp, 999, 22), false},
    };
    const std::vector<sock_filter> program = packet_prefilter({22}, true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto kept =
            run_socket_filter(program, c.frame.data(), static_cast<unsigned>(c.frame.size()));
        ASSERT_TRUE(kept.has_value()) << "the kernel would refuse the program";
        EXPECT_EQ(*kept != 0, c.passes);
    }
}

// The watch changes nothing for IPv4.
TEST(TrafficFilter, Ipv6WatchLeavesIpv4Alone) {
    edit_settings().ipv6_traffic_enabled = true;
    edit_settings().ports = {22};
    fake_time::install(1000.0);
    const Frame frame = ipv4_frame(tcp, source, 999, 22);
    const std::vector<char> buffer(frame.begin(), frame.end());
    IdleTimer idle_since = idle_timer_at(7.0);
    IpAddress src_ip;
    src_ip.is_ipv6 = true;
    unsigned short src_port = 0, dst_port = 0;
    handle_frame(buffer.data(), static_cast<unsigned int>(buffer.size()), idle_since, src_ip,
                 src_port, dst_port);
    EXPECT_EQ(ip_address_to_string(src_ip), "10.0.0.7");
    EXPECT_EQ(dst_port, 22);
}

// ---- TCP segments while silent connections do not count ----

constexpr unsigned char fin = 0x01, syn = 0x02, rst = 0x04, psh = 0x08, ack = 0x10;

struct Segment {
    uint32_t sequence = 1000;
    unsigned char flags = ack;
    unsigned int payload = 0;
    bool ipv6 = false;
    unsigned short src_port = 40000, dst_port = 22;
    unsigned int padded_to = 0;     // Ethernet padding up to this frame length
    bool length_unknown = false;    // IP length field 0
    unsigned char data_offset = 5;  // TCP header in 32-bit words
    unsigned int cut = 0;           // bytes taken off the end
};

// 10.0.0.7 (or fe80::1) to the machine: a TCP segment as the wire has it, with
// its IP length field, sequence number, flags and `payload` bytes of data.
Frame tcp_segment(const Segment& s) {
    Frame frame = s.ipv6 ? ipv6_frame({}, tcp, s.src_port, s.dst_port)
                         : ipv4_frame(tcp, source, s.src_port, s.dst_port);
    const unsigned int transport = s.ipv6 ? 14 + 40 : 14 + 20;
    frame.resize(transport + 4u * s.data_offset + s.payload, 0x41);
    std::fill(frame.begin() + transport + 4, frame.begin() + transport + 4 * s.data_offset, 0);
    for (int i = 0; i < 4; ++i) {
        frame[transport + 4 + i] = static_cast<unsigned char>(s.sequence >> (24 - 8 * i));
    }
    frame[transport + 12] = static_cast<unsigned char>(s.data_offset << 4);
    frame[transport + 13] = s.flags;
    if (!s.length_unknown) {
        const unsigned int ip_length = static_cast<unsigned int>(frame.size()) - 14;
        const unsigned int field = s.ipv6 ? ip_length - 40 : ip_length;
        frame[s.ipv6 ? 18 : 16] = static_cast<unsigned char>(field >> 8);
        frame[s.ipv6 ? 19 : 17] = static_cast<unsigned char>(field & 0xff);
    }
    if (frame.size() < s.padded_to) {
        frame.resize(s.padded_to, 0);
    }
    frame.resize(frame.size() - s.cut);
    return frame;
}

Segment ipv6(Segment s) {
    s.ipv6 = true;
    return s;
}

struct SegmentCase {
    const char* name;
    Segment segment;
    bool important;  // with a connection idle limit; every one is without
};

std::vector<SegmentCase> segment_cases() {
    std::vector<SegmentCase> cases = {
        {"bare ACK", {}, false},
        {"keep-alive without data, one below the sequence", {.sequence = 999}, false},
        {"SYN", {.flags = syn}, true},
        {"SYN-ACK", {.flags = syn | ack}, true},
        {"data", {.flags = ack | psh, .payload = 36}, true},
        {"data without PSH", {.payload = 1448}, true},
        {"a byte of a flow not seen before", {.payload = 1}, true},
        {"FIN", {.flags = fin | ack}, false},
        {"FIN with data", {.flags = fin | ack | psh, .payload = 5}, true},
        {"RST", {.flags = rst}, false},
        {"bare ACK padded to 60 bytes", {.padded_to = 60}, false},
        {"bare ACK with timestamps", {.data_offset = 8}, false},
        {"length field 0: the length is not known", {.length_unknown = true}, true},
        {"from the listed port", {.src_port = 22, .dst_port = 40000}, false},
        {"one byte short of the TCP flags", {.flags = syn, .cut = 20 - 13}, false},
        {"just long enough for the TCP flags", {.flags = syn, .cut = 20 - 14}, true},
        {"unlisted ports", {.flags = syn, .src_port = 40000, .dst_port = 23}, false},
    };
    const std::size_t ipv4_cases = cases.size();
    for (std::size_t i = 0; i < ipv4_cases; ++i) {
        cases.push_back({cases[i].name, ipv6(cases[i].segment), cases[i].important});
    }
    return cases;
}

std::string family(const Segment& s) {
    return s.ipv6 ? "IPv6" : "IPv4";
}

// With a connection idle limit a segment counts when it opens a connection or
// carries data; with 0 every segment on a listed port counts, as before. The
// kernel's prefilter passes exactly the segments that count, for IPv4 and
// IPv6 alike.
TEST(TrafficFilter, SegmentsThatCountWhileSilentConnectionsDoNot) {
    edit_settings().ports = {22};
    edit_settings().ipv6_traffic_enabled = true;
    for (const SegmentCase& c : segment_cases()) {
        SCOPED_TRACE(family(c.segment) + ": " + c.name);
        const Frame frame = tcp_segment(c.segment);
        const unsigned int length = static_cast<unsigned int>(frame.size());
        const bool listed = c.segment.dst_port == 22 || c.segment.src_port == 22;
        for (const uint32_t limit : {0u, 1u}) {
            SCOPED_TRACE(limit == 0 ? "no limit" : "with a limit");
            edit_settings().connection_idle_limit = limit;
            forget_tcp_flows();
            const bool expected = limit == 0 ? listed : c.important;
            EXPECT_EQ(judged_important(frame, length), expected);
            const auto kept =
                run_socket_filter(packet_prefilter({22}, true, limit > 0), frame.data(), length);
            ASSERT_TRUE(kept.has_value()) << "the kernel would refuse the program";
            EXPECT_EQ(*kept != 0, expected);
        }
    }
}

// A keep-alive probe that carries one byte repeats the last byte sent: its
// sequence number is one below the flow's next. Only the daemon, which keeps
// the flow's next sequence number, tells it from a byte of new data; the
// prefilter passes both.
TEST(TrafficFilter, KeepAliveProbeOfOneByte) {
    edit_settings().ports = {22};
    edit_settings().ipv6_traffic_enabled = true;
    edit_settings().connection_idle_limit = 30;
    for (const bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        forget_tcp_flows();
        const auto segment = [v6](uint32_t sequence, unsigned int payload,
                                  unsigned char flags = ack, unsigned short src_port = 40000) {
            Segment s{.sequence = sequence,
                      .flags = flags,
                      .payload = payload,
                      .ipv6 = v6,
                      .src_port = src_port};
            return tcp_segment(s);
        };
        const auto counts = [](const Frame& frame) {
            const unsigned int length = static_cast<unsigned int>(frame.size());
            const auto kept =
                run_socket_filter(packet_prefilter({22}, true, true), frame.data(), length);
            EXPECT_TRUE(kept.has_value() && *kept != 0) << "the prefilter passes a byte of data";
            return judged_important(frame, length);
        };
        struct Step {
            const char* name;
            Frame frame;
            bool counts;
        };
        const Step steps[] = {
            {"100 bytes of data", segment(5000, 100), true},
            {"probe: the last byte again", segment(5099, 1), false},
            {"the next probe", segment(5099, 1), false},
            {"a byte of new data", segment(5100, 1), true},
            {"probe after that byte", segment(5100, 1), false},
            {"a byte with PSH at the probe's place", segment(5100, 1, ack | psh), true},
            {"another flow's byte at the same number", segment(5100, 1, ack, 40001), true},
            {"data that ends at the top of the sequence space", segment(0xfffffff0, 16), true},
            {"probe across the wrap", segment(0xffffffff, 1), false},
            {"data after the wrap", segment(0, 10), true},
        };
        for (const Step& step : steps) {
            SCOPED_TRACE(step.name);
            EXPECT_EQ(counts(step.frame), step.counts);
        }
    }
}

// The table of flows is bounded: data on more flows than it keeps pushes out
// the one idle longest, whose next probe then counts once, as a byte of a flow
// not seen before does.
TEST(TrafficFilter, KeptFlowsAreBounded) {
    edit_settings().ports = {22};
    edit_settings().connection_idle_limit = 30;
    const auto frame = [](unsigned short src_port, uint32_t sequence, unsigned int payload) {
        return tcp_segment({.sequence = sequence, .payload = payload, .src_port = src_port});
    };
    const auto counts = [](const Frame& f) {
        return judged_important(f, static_cast<unsigned int>(f.size()));
    };
    EXPECT_TRUE(counts(frame(30000, 100, 10)));
    EXPECT_TRUE(counts(frame(30001, 100, 10)));
    for (unsigned short p = 0; p < tcp_flows_kept - 2; ++p) {
        EXPECT_TRUE(counts(frame(static_cast<unsigned short>(31000 + p), 7, 3)));
    }
    EXPECT_FALSE(counts(frame(30000, 109, 1))) << "the table holds every flow so far";
    EXPECT_TRUE(counts(frame(32000, 1, 1))) << "a new flow";
    EXPECT_FALSE(counts(frame(30000, 109, 1))) << "kept: it was used just before";
    EXPECT_TRUE(counts(frame(30001, 109, 1))) << "pushed out, so in doubt it counts";
    EXPECT_FALSE(counts(frame(30001, 109, 1))) << "and is known again";
}

TEST(TrafficFilter, Ipv6AddressText) {
    const std::pair<std::vector<unsigned char>, const char*> cases[] = {
        {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "fe80::1"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
        {{0xfd, 0x12, 0x34, 0x56, 0, 1, 0, 0, 0, 0, 0, 0, 0xab, 0xcd, 0, 0}, "fd12:3456:1::abcd:0"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 7}, "::ffff:10.0.0.7"},
    };
    for (const auto& [bytes, expected] : cases) {
        IpAddress address;
        address.is_ipv6 = true;
        std::copy(bytes.begin(), bytes.end(), address.bytes);
        EXPECT_EQ(ip_address_to_string(address), expected);
    }
}

}  // namespace
