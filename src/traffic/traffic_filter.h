// The important-traffic filter: TCP or UDP frames to or from a listed port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "base/idle_timer.h"
#include "base/ip_address.h"

// Judges one captured Ethernet frame of `length` bytes. An IPv4 TCP or UDP frame
// (the first fragment, or a whole datagram) whose source or destination port is
// in `ports` is important, and so is such an
// IPv6 frame while ipv6_traffic_enabled is set. With a connection_idle_limit,
// under which a connection that only exchanges keep-alives stops counting, a
// TCP segment is important only when it opens a connection (SYN) or carries
// data: not when it is empty (a bare ACK, a keep-alive, a FIN or RST), nor when
// it is a keep-alive probe of one byte just below the flow's next sequence
// number with no flag but ACK. For an important frame its source address and both
// ports are stored, the idle timer restarts with REASON_IMPORTANT_TRAFFIC and
// the daemon pauses for important_pause_seconds from then; true is returned.
// A signal ends the pause early, and the caller that does its work makes up
// the rest. Any other frame, and one too short to hold the fields read,
// changes nothing and gives false.
bool handle_frame(const char* frame, unsigned int length, IdleTimer& idle_since, IpAddress& src_ip,
                  unsigned short& src_port, unsigned short& dst_port);
inline constexpr double important_pause_seconds = 1.0;

// The same judgement without the timer and the pause: true for an important
// frame, whose source address and ports are then stored.
bool judge_frame(const char* frame, unsigned int length, IpAddress& src_ip,
                 unsigned short& src_port, unsigned short& dst_port);

// The TCP flows whose next sequence number the filter keeps to tell a
// keep-alive probe from a byte of data; the one idle longest makes room.
inline constexpr std::size_t tcp_flows_kept = 64;

// Forgets the kept TCP flows. For tests.
void forget_tcp_flows();

// True when `port` is in the ports list: one look at its bit.
bool is_listed(uint16_t port);

// Walks the extension headers of the IPv6 frame of `length` bytes (EtherType
// already checked) up to its transport header. True, with `offset` at the
// ports, for TCP or UDP whose ports lie within the frame; false for any other
// protocol, a fragment that is not the first, a header cut short by the frame's
// end, or more than max_ipv6_extension_headers extension headers.
// `protocol`, when given, receives the transport protocol's number.
bool find_ipv6_ports(const unsigned char* frame, unsigned int length, unsigned int& offset,
                     unsigned char* protocol = nullptr);
inline constexpr int max_ipv6_extension_headers = 8;

// The smallest length that holds every field handle_frame reads, for the IPv4
// header length (IHL) in `frame`'s byte 14; with a connection_idle_limit a TCP
// segment must also hold the first 14 bytes of its header (up to its flags).
unsigned int frame_bytes_needed(unsigned char ihl);

// Swaps the byte at `p` with the byte after it.
void byteswap(char* p);

// The four bytes at `address`, first byte first, as "%u.%u.%u.%u".
void ip_to_string(const unsigned char* address, std::string& text);

// IPv4 as ip_to_string prints it, IPv6 in the compressed form of inet_ntop
// ("fe80::1").
std::string ip_address_to_string(const IpAddress& address);
