// The important-traffic filter: IPv4 TCP or UDP frames to or from a listed port.
#pragma once

#include <ctime>
#include <string>

// Judges one captured Ethernet frame of `length` bytes. An IPv4 TCP or UDP frame
// whose source or destination port is in `ports` is important: its source
// address and both ports are stored, the idle timer restarts with
// REASON_IMPORTANT_TRAFFIC and the daemon pauses for one second. Any other
// frame, and one too short to hold the fields read, changes nothing.
void handle_frame(const char* frame, unsigned int length, timespec& idle_since, char* src_ip,
                  unsigned short& src_port, unsigned short& dst_port);

// The smallest length that holds every field handle_frame reads, for the IPv4
// header length (IHL) in `frame`'s byte 14.
unsigned int frame_bytes_needed(unsigned char ihl);

// Swaps the byte at `p` with the byte after it.
void byteswap(char* p);

// The four bytes at `address`, first byte first, as "%u.%u.%u.%u".
void ip_to_string(const unsigned char* address, std::string& text);
