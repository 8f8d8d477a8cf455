// The traffic watch's prefilter: a classic BPF program that the kernel runs on
// every frame before it queues it on the packet socket, so that frames the
// important-traffic filter would ignore never wake the daemon.
#pragma once

#include <linux/filter.h>

#include <cstdint>
#include <vector>

#include "config/settings.h"

class LinuxRawSocket;

// The most instructions the kernel takes in one classic BPF program.
constexpr std::size_t max_prefilter_instructions = BPF_MAXINSNS;

// Builds the program for the important `ports`. It passes exactly the frames
// that handle_frame could judge important: EtherType 0x0800, protocol 6 or 17,
// fragment offset 0, as long as handle_frame needs for the header length in
// byte 14, and a listed
// port at 14 + 4 * IHL or at 16 + 4 * IHL. With `ipv6` it also passes IPv6
// frames (EtherType 0x86DD) that carry TCP or UDP with a listed port at either
// end, directly or behind up to two extension headers (hop-by-hop, routing,
// destination options, a fragment header at offset 0), and the IPv6 frames
// still undecided after two such headers or at an authentication header, which
// user space walks on. A later fragment is dropped. Everything else is dropped. An empty
// list drops every frame. A list that does not fit into one program gives one
// that passes every IPv4 TCP and UDP frame of that length (and, with `ipv6`,
// every IPv6 frame), leaving the ports to handle_frame. With
// `data_segments_only` (a connection_idle_limit is set) it drops, before the
// ports, a TCP segment that neither opens a connection (SYN) nor carries
// data by its IP and TCP header lengths, and one too short to hold its TCP
// flags; the keep-alive probe of one byte is left to handle_frame, which
// knows the flow's sequence numbers.
std::vector<sock_filter> packet_prefilter(const std::vector<uint16_t>& ports, bool ipv6,
                                          bool data_segments_only = false);

// 0 when the program for `ports` holds them; otherwise how many ranges (runs
// of consecutive ports) the list makes, none of which the program then holds.
std::size_t prefilter_ranges_left_out(const std::vector<uint16_t>& ports, bool ipv6,
                                      bool data_segments_only = false);

// Warns "The ports list is too long for the in-kernel filter (N ranges), every
// frame is judged in the daemon" when the current `ports` do not fit.
void warn_if_ports_too_long_for_prefilter(const Settings& in);

// Attaches the program for the current `ports` to `socket`, which is not bound
// yet, and discards the frames queued before it took effect; a list too long
// for the program is warned about first. A failure is
// reported once as a warning; the daemon then judges every frame itself. A
// socket that failed to open has been reported already and is left alone.
void install_packet_prefilter(LinuxRawSocket& socket);
