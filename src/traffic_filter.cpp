/*
 * Filters raw Ethernet frames down to IPv4 TCP or UDP with a listed port at either end.
 * handle_frame first tests fields at fixed offsets, then uses the header length to find the ports,
 * with a length check ahead of each group of reads. The outputs, the timer and the pause come
 * after the last test, so a rejected frame has no effect.
 */
#include "traffic_filter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "clock.h"
#include "globals.h"
#include "idle_timer.h"

namespace {

// Offsets from the start of the Ethernet frame.
constexpr unsigned int ethertype_offset = 12;
constexpr unsigned int ip_header_offset = 14;
constexpr unsigned int protocol_offset = 23;
constexpr unsigned int source_address_offset = 26;
constexpr unsigned char protocol_tcp = 6;
constexpr unsigned char protocol_udp = 17;

uint16_t port_at(const char* p) {
    uint16_t port;
    // Copied bytewise because the port may be misaligned in the frame. It arrives in network
    // order: 00 16 loads as 0x1600 on a little-endian host and is swapped to 22.
    std::memcpy(&port, p, sizeof port);
    if (!is_big_endian) {
        byteswap(reinterpret_cast<char*>(&port));
    }
    return port;
}

bool is_listed(uint16_t port) {
    return std::find(ports.begin(), ports.end(), port) != ports.end();
}

}  // namespace

unsigned int frame_bytes_needed(unsigned char ihl) {
    // The ports end four bytes into the transport header; the source address
    // ends at byte 30, behind a short (IHL below 5) header.
    return std::max(source_address_offset + 4, ip_header_offset + 4u * (ihl & 0x0f) + 4u);
}

void byteswap(char* p) {
    std::swap(p[0], p[1]);
}

void ip_to_string(const unsigned char* address, std::string& text) {
    char buffer[16];
    snprintf(buffer, sizeof buffer, "%u.%u.%u.%u", address[0], address[1], address[2], address[3]);
    text = buffer;
}

// 00 00 00 00 00 00 00 00 00 00 00 00 08 00 | 45 00 00 1f ... 11 ... 7f 00 00 01 7f 00 00 01 | 03
// e7 00 16
void handle_frame(const char* frame, unsigned int length, timespec& idle_since, char* src_ip,
                  unsigned short& src_port, unsigned short& dst_port) {
    if (length < protocol_offset + 1) {
        return;
    }
    if (frame[ethertype_offset] != 0x08 || frame[ethertype_offset + 1] != 0x00) {
        return;
    }
    const unsigned char protocol = static_cast<unsigned char>(frame[protocol_offset]);
    if (protocol != protocol_tcp && protocol != protocol_udp) {
        return;
    }
    const unsigned char ihl = static_cast<unsigned char>(frame[ip_header_offset]) & 0x0f;
    // Never judge by bytes that this frame did not bring.
    if (length < frame_bytes_needed(ihl)) {
        return;
    }
    // IHL counts 4-byte words: 5 gives 14 + 20 = 34, so the ports are at bytes 34 and 36.
    const unsigned int transport = ip_header_offset + 4u * ihl;
    const uint16_t source = port_at(frame + transport);
    const uint16_t destination = port_at(frame + transport + 2);
    if (!is_listed(source) && !is_listed(destination)) {
        return;
    }
    src_port = source;
    dst_port = destination;
    // Four raw bytes in packet order with no terminator; the caller's buffer must have room for
    // them.
    std::memcpy(src_ip, frame + source_address_offset, 4);
    reset_idle_timer(idle_since, REASON_IMPORTANT_TRAFFIC);
    pause_one_second();
}
