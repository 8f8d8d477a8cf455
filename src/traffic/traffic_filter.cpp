#include "traffic/traffic_filter.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "base/clock.h"
#include "base/idle_timer.h"
#include "config/settings.h"

namespace {

// Offsets from the start of the Ethernet frame.
constexpr unsigned int ethertype_offset = 12;
constexpr unsigned int ip_header_offset = 14;
constexpr unsigned int total_length_offset = 16;
constexpr unsigned int fragment_offset = 20;  // flags and offset, in 8-byte units
constexpr unsigned int protocol_offset = 23;
constexpr unsigned int source_address_offset = 26;
constexpr unsigned char protocol_tcp = 6;
constexpr unsigned char protocol_udp = 17;

// IPv6: the fixed header follows the Ethernet header and is 40 bytes long.
constexpr unsigned int ipv6_payload_length_offset = 14 + 4;
constexpr unsigned int ipv6_next_header_offset = 14 + 6;
constexpr unsigned int ipv6_source_address_offset = 14 + 8;
constexpr unsigned int ipv6_payload_offset = 14 + 40;
// Extension header types (the IANA "IPv6 Extension Header Types").
constexpr unsigned char ipv6_hop_by_hop = 0;
constexpr unsigned char ipv6_routing = 43;
constexpr unsigned char ipv6_fragment = 44;
constexpr unsigned char ipv6_authentication = 51;
constexpr unsigned char ipv6_destination_options = 60;

// TCP, from the start of its header.
constexpr unsigned int tcp_sequence_offset = 4;
constexpr unsigned int tcp_data_offset_offset = 12;  // header length in 32-bit words, high nibble
constexpr unsigned int tcp_flags_offset = 13;
constexpr unsigned int tcp_bytes_needed = 14;
constexpr unsigned char tcp_syn = 0x02;
constexpr unsigned char tcp_ack = 0x10;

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
    return settings().ports.contains(port);
}

// 33 33 00 00 00 01 02 00 00 00 00 01 86 dd | 60 00 00 00 00 10 00 40 | fe 80 .. 01 | ff 02 .. 01 |
// 3c 00 01 04 00 00 00 00 (destination options, 8 bytes) | 03 09 00 16 (UDP 777 -> 22) ...
bool find_ipv6_ports(const unsigned char* frame, unsigned int length, unsigned int& offset,
                     unsigned char* protocol) {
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
            if (protocol != nullptr) {
                *protocol = next;
            }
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

// The next sequence number of the last data each recent direction of a TCP
// flow carried: a segment of one byte just below it, with no flag but ACK, is
// the keep-alive probe that some stacks send (the byte already sent, again).
struct TcpFlow {
    bool in_use = false;
    bool is_ipv6 = false;
    unsigned char addresses[32]{};  // source, then destination
    uint16_t source_port = 0;
    uint16_t destination_port = 0;
    uint32_t next_sequence = 0;
    uint64_t last_seen = 0;  // tcp_flow_clock when it last carried data
};
// The recent TCP flows and the count of data segments seen, which dates them.
struct TcpFlows {
    std::array<TcpFlow, tcp_flows_kept> tcp_flows;
    uint64_t tcp_flow_clock = 0;
};
TcpFlows flows;

// The flow of this direction, or the slot to take for it: a free one, or the
// one that carried data longest ago.
TcpFlow& tcp_flow(bool is_ipv6, const unsigned char* source, const unsigned char* destination,
                  uint16_t source_port, uint16_t destination_port, bool& known) {
    const std::size_t address_size = is_ipv6 ? 16 : 4;
    TcpFlow* oldest = &flows.tcp_flows[0];
    for (TcpFlow& flow : flows.tcp_flows) {
        if (flow.in_use && flow.is_ipv6 == is_ipv6 && flow.source_port == source_port &&
            flow.destination_port == destination_port &&
            std::memcmp(flow.addresses, source, address_size) == 0 &&
            std::memcmp(flow.addresses + 16, destination, address_size) == 0) {
            known = true;
            return flow;
        }
        if (!flow.in_use || (oldest->in_use && flow.last_seen < oldest->last_seen)) {
            oldest = &flow;
        }
    }
    known = false;
    *oldest = TcpFlow{};
    oldest->in_use = true;
    oldest->is_ipv6 = is_ipv6;
    std::memcpy(oldest->addresses, source, address_size);
    std::memcpy(oldest->addresses + 16, destination, address_size);
    oldest->source_port = source_port;
    oldest->destination_port = destination_port;
    return *oldest;
}

uint32_t sequence_at(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Whether the TCP segment whose header starts at `transport` counts while
// silent connections do not: it opens a connection (SYN), or it carries data
// that is not a keep-alive probe. `ip_length` is the packet's length from the
// IP header on, 0 when the header does not give it (a jumbogram, a segment the
// kernel has yet to cut up); the payload is what lies behind the IP and TCP
// headers. Only a segment that is certainly empty or a probe goes unnoticed:
// a length the header leaves open counts, and so does a one-byte segment of a
// flow not seen before.
bool tcp_segment_counts(const unsigned char* frame, unsigned int length, unsigned int transport,
                        uint32_t ip_length, bool is_ipv6, const unsigned char* source,
                        const unsigned char* destination, uint16_t source_port,
                        uint16_t destination_port) {
    if (length < transport + tcp_bytes_needed) {
        return false;  // never judge by bytes that this frame did not bring
    }
    const unsigned char flags = frame[transport + tcp_flags_offset];
    if ((flags & tcp_syn) != 0 || ip_length == 0) {
        return true;
    }
    const uint32_t headers =
        (transport - ip_header_offset) + 4u * (frame[transport + tcp_data_offset_offset] >> 4);
    if (ip_length <= headers) {
        return false;
    }
    const uint32_t payload = ip_length - headers;
    const std::size_t addresses_end =
        is_ipv6 ? ipv6_source_address_offset + 32 : source_address_offset + 8;
    if (length < addresses_end) {
        return true;  // no flow to look up: in doubt, it counts
    }
    const uint32_t sequence = sequence_at(frame + transport + tcp_sequence_offset);
    bool known = false;
    TcpFlow& flow = tcp_flow(is_ipv6, source, destination, source_port, destination_port, known);
    flow.last_seen = ++flows.tcp_flow_clock;
    // Sequence numbers wrap modulo 2^32, as the unsigned sum does.
    if (known && payload == 1 && flags == tcp_ack && sequence + 1 == flow.next_sequence) {
        return false;
    }
    flow.next_sequence = sequence + payload;
    return true;
}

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
    unsigned char protocol = 0;
    if (!find_ipv6_ports(bytes, length, transport, &protocol)) {
        return false;
    }
    const uint16_t source = port_at(frame + transport);
    const uint16_t destination = port_at(frame + transport + 2);
    if (!is_listed(source) && !is_listed(destination)) {
        return false;
    }
    if (settings().connection_idle_limit > 0 && protocol == protocol_tcp) {
        // The payload length leaves out the fixed header; 0 is a jumbogram's.
        const uint32_t payload_length = static_cast<uint32_t>(bytes[ipv6_payload_length_offset])
                                            << 8 |
                                        bytes[ipv6_payload_length_offset + 1];
        if (!tcp_segment_counts(bytes, length, transport,
                                payload_length == 0 ? 0 : payload_length + 40, true,
                                bytes + ipv6_source_address_offset,
                                bytes + ipv6_source_address_offset + 16, source, destination)) {
            return false;
        }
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
    if (settings().ipv6_traffic_enabled && frame[ethertype_offset] == static_cast<char>(0x86) &&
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
    const auto* bytes = reinterpret_cast<const unsigned char*>(frame);
    if (settings().connection_idle_limit > 0 && protocol == protocol_tcp &&
        !tcp_segment_counts(
            bytes, length, transport,
            static_cast<uint32_t>(bytes[total_length_offset]) << 8 | bytes[total_length_offset + 1],
            false, bytes + source_address_offset, bytes + source_address_offset + 4, source,
            destination)) {
        return false;
    }
    return record_important(bytes + source_address_offset, false, source, destination, src_ip,
                            src_port, dst_port);
}

void forget_tcp_flows() {
    flows.tcp_flows = {};
    flows.tcp_flow_clock = 0;
}

bool handle_frame(const char* frame, unsigned int length, IdleTimer& idle_since, IpAddress& src_ip,
                  unsigned short& src_port, unsigned short& dst_port) {
    if (!judge_frame(frame, length, src_ip, src_port, dst_port)) {
        return false;
    }
    reset_idle_timer(idle_since, REASON_IMPORTANT_TRAFFIC);
    pause_until(time_after(idle_since, important_pause_seconds));
    return true;
}
