#include "traffic_filter.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "clock.h"
#include "fixtures.h"
#include "globals.h"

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

TEST(TrafficFilter, Frames) {
    const Frame tcp_to_22 = ipv4_frame(tcp, source, 999, 22);
    const FrameCase cases[] = {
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
        {"non-first fragment compared all the same",
         with_bytes(tcp_to_22, 20, {0x00, 0xB9}),
         {22},
         true,
         999,
         22},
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
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.name);
        ports = c.listed;
        is_big_endian = c.big_endian;
        last_idle_timer_reset_reason = REASON_CPU_USAGE;
        fake_time::install(1000.5);
        // Exactly the bytes the read returned, so that a read past them shows
        // under the address sanitizer.
        const unsigned int length = c.length == 0 ? c.frame.size() : c.length;
        ASSERT_LE(length, c.frame.size());
        const std::vector<char> buffer(c.frame.begin(), c.frame.begin() + length);

        timespec idle_since = make_timespec(7.0);
        Address src_ip = {1, 2, 3, 4};
        unsigned short src_port = 11, dst_port = 12;
        handle_frame(buffer.data(), length, idle_since, reinterpret_cast<char*>(src_ip.data()),
                     src_port, dst_port);

        if (c.important) {
            EXPECT_EQ(src_port, c.src_port);
            EXPECT_EQ(dst_port, c.dst_port);
            EXPECT_EQ(src_ip, (Address{10, 0, 0, 7}));
            EXPECT_EQ(timespec_to_double(idle_since), 1000.5) << "restarted before the pause";
            EXPECT_EQ(last_idle_timer_reset_reason, REASON_IMPORTANT_TRAFFIC);
            EXPECT_EQ(fake_time::pauses(), 1);
        } else {
            EXPECT_EQ(src_port, 11);
            EXPECT_EQ(dst_port, 12);
            EXPECT_EQ(src_ip, (Address{1, 2, 3, 4}));
            EXPECT_EQ(timespec_to_double(idle_since), 7.0);
            EXPECT_EQ(last_idle_timer_reset_reason, REASON_CPU_USAGE);
            EXPECT_EQ(fake_time::pauses(), 0);
        }
    }
}

// The receive buffer still holds an important frame when a short one arrives:
// only the bytes of the new frame may decide.
TEST(TrafficFilter, StaleBytesNeverDecide) {
    fake_time::install(1000.0);
    ports = {22};
    std::vector<char> buffer(1514, 0);
    const Frame old = ipv4_frame(tcp, source, 999, 22);
    std::memcpy(buffer.data(), old.data(), old.size());

    timespec idle_since = make_timespec(7.0);
    char src_ip[4] = {1, 2, 3, 4};
    unsigned short src_port = 11, dst_port = 12;
    for (unsigned int length : {0u, 14u, 29u, 37u}) {
        handle_frame(buffer.data(), length, idle_since, src_ip, src_port, dst_port);
    }
    EXPECT_EQ(fake_time::pauses(), 0);
    EXPECT_EQ(timespec_to_double(idle_since), 7.0);
    EXPECT_EQ(last_idle_timer_reset_reason, REASON_PROGRAM_START);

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

}  // namespace
