#include "traffic/traffic_filter.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/clock.h"
#include "globals.h"
#include "idle_timer.h"

namespace {

// Offsets from the start of the Ethernet frame.
constexpr unsigned int ethertype_offset = 12;
constexpr unsigned int ip_header_offset = 14;
constexpr unsigned int fragment_offset = 20;  // flags and offset, in 8-byte units
constexpr unsigned int protocol_offset = 23;
constexpr unsigned int source_address_offset = 26;
constexpr unsigned char protocol_tcp = 6;
constexpr unsigned char protocol_udp = 17;

// IPv6: the fixed header follows the Ethernet header and is 40 bytes long.
constexpr unsigned int ipv6_next_header_offset = 14 + 6;
constexpr unsigned int ipv6_source_address_offset = 14 + 8;
constexpr unsigned int ipv6_payload_offset = 14 + 40;
// Extension header types (the IANA "IPv6 Extension Header Types").
constexpr unsigned char ipv6_hop_by_hop = 0;
constexpr unsigned char ipv6_routing = 43;
constexpr unsigned char ipv6_fragment = 44;
constexpr unsigned char ipv6_authentication = 51;
constexpr unsigned char ipv6_destination_options = 60;

uint16_t port_at(const char* p) {
    uint16_t port;
    std::memcpy(&port, p, sizeof port);
    if (!is_big_endian) {
        byteswap(reinterpret_cast<char*>(&port));
    }
    return port;
}

}  // namespace

bool is_listed(uint16_t port) {
    return ports.contains(port);
}

// 33 33 00 00 00 01 02 00 00 00 00 01 86 dd | 60 00 00 00 00 10 00 40 | fe 80 .. 01 | ff 02 .. 01 |
// 3c 00 01 04 00 00 00 00 (destination options, 8 bytes) | 03 09 00 16 (UDP 777 -> 22) ...
bool find_ipv6_ports(const unsigned char* frame, unsigned int length, unsigned int& offset) {
    if (length < ipv6_payload_offset) {
        return false;
    }
    unsigned char next = frame[ipv6_next_header_offset];
    unsigned int at = ipv6_payload_offset;
    for (int headers = 0;; ++headers) {
        if (next == protocol_tcp || next == protocol_udp) {
            if (length < at + 4) {
                return false;
            }
            offset = at;
            return true;
        }
        if (next != ipv6_hop_by_hop && next != ipv6_routing && next != ipv6_fragment &&
            next != ipv6_authentication && next != ipv6_destination_options) {
            return false;  // ICMPv6, ESP, "no next header" or unknown: no ports to read
        }
        // Every extension header begins with its next header and a length byte,
        // and is at least 8 bytes long.
        if (headers == max_ipv6_extension_headers || length < at + 8) {
            return false;
        }
        const unsigned char* header = frame + at;
        unsigned int size;
        if (next == ipv6_fragment) {
            // Offset in 8-byte units in the top 13 bits: only the fragment at
            // offset 0 carries the transport header.
            if (((header[2] << 8 | header[3]) & 0xfff8) != 0) {
                return false;
            }
            size = 8;
        } else if (next == ipv6_authentication) {
            size = (header[1] + 2u) * 4u;  // in 4-byte units, minus 2
        } else {
            size = (header[1] + 1u) * 8u;  // in 8-byte units, not counting the first 8
        }
        next = header[0];
        at += size;
    }
}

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

std::string ip_address_to_string(const IpAddress& address) {
    std::string text;
    if (!address.is_ipv6) {
        ip_to_string(address.bytes, text);
        return text;
    }
    char buffer[INET6_ADDRSTRLEN];
    if (inet_ntop(AF_INET6, address.bytes, buffer, sizeof buffer) != nullptr) {
        text = buffer;
    }
    return text;
}

namespace {

// Stores the source and the ports of an important frame.
bool record_important(const unsigned char* source_address, bool is_ipv6, uint16_t source,
                      uint16_t destination, IpAddress& src_ip, unsigned short& src_port,
                      unsigned short& dst_port) {
    src_port = source;
    dst_port = destination;
    src_ip = IpAddress{};
    src_ip.is_ipv6 = is_ipv6;
    std::memcpy(src_ip.bytes, source_address, is_ipv6 ? 16 : 4);
    return true;
}

bool judge_ipv6_frame(const char* frame, unsigned int length, IpAddress& src_ip,
                      unsigned short& src_port, unsigned short& dst_port) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(frame);
    unsigned int transport = 0;
    if (!find_ipv6_ports(bytes, length, transport)) {
        return false;
    }
    const uint16_t source = port_at(frame + transport);
    const uint16_t destination = port_at(frame + transport + 2);
    if (!is_listed(source) && !is_listed(destination)) {
        return false;
    }
    return record_important(bytes + ipv6_source_address_offset, true, source, destination, src_ip,
                            src_port, dst_port);
}

}  // namespace

// 00 00 00 00 00 00 00 00 00 00 00 00 08 00 | 45 00 00 1f ... 11 ... 7f 00 00 01 7f 00 00 01 | 03
// e7 00 16
bool judge_frame(const char* frame, unsigned int length, IpAddress& src_ip,
                 unsigned short& src_port, unsigned short& dst_port) {
    if (length < protocol_offset + 1) {
        return false;
    }
    if (ipv6_traffic_enabled && frame[ethertype_offset] == static_cast<char>(0x86) &&
        frame[ethertype_offset + 1] == static_cast<char>(0xDD)) {
        return judge_ipv6_frame(frame, length, src_ip, src_port, dst_port);
    }
    if (frame[ethertype_offset] != 0x08 || frame[ethertype_offset + 1] != 0x00) {
        return false;
    }
    const unsigned char protocol = static_cast<unsigned char>(frame[protocol_offset]);
    if (protocol != protocol_tcp && protocol != protocol_udp) {
        return false;
    }
    const unsigned char ihl = static_cast<unsigned char>(frame[ip_header_offset]) & 0x0f;
    // Never judge by bytes that this frame did not bring.
    if (length < frame_bytes_needed(ihl)) {
        return false;
    }
    // Only the fragment at offset 0 carries the transport header; where a
    // later one would have ports there is payload.
    if (((static_cast<unsigned char>(frame[fragment_offset]) << 8 |
          static_cast<unsigned char>(frame[fragment_offset + 1])) &
         0x1fff) != 0) {
        return false;
    }
    const unsigned int transport = ip_header_offset + 4u * ihl;
    const uint16_t source = port_at(frame + transport);
    const uint16_t destination = port_at(frame + transport + 2);
    if (!is_listed(source) && !is_listed(destination)) {
        return false;
    }
    return record_important(reinterpret_cast<const unsigned char*>(frame) + source_address_offset,
                            false, source, destination, src_ip, src_port, dst_port);
}

bool handle_frame(const char* frame, unsigned int length, timespec& idle_since, IpAddress& src_ip,
                  unsigned short& src_port, unsigned short& dst_port) {
    if (!judge_frame(frame, length, src_ip, src_port, dst_port)) {
        return false;
    }
    reset_idle_timer(idle_since, REASON_IMPORTANT_TRAFFIC);
    pause_until(time_after(idle_since, important_pause_seconds));
    return true;
}
