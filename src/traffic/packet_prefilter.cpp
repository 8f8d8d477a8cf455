#include "traffic/packet_prefilter.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include "base/warnings.h"
#include "config/settings.h"
#include "traffic/LinuxRawSocket.h"

namespace {

constexpr uint32_t accept_frame = 0x40000;  // a snap length above any frame: keep it whole
constexpr uint32_t drop_frame = 0;

constexpr uint32_t ethertype_ipv4 = 0x0800;
constexpr uint32_t ethertype_ipv6 = 0x86dd;
constexpr uint32_t protocol_tcp = 6;
constexpr uint32_t protocol_udp = 17;
constexpr uint32_t tcp_syn = 0x02;
// IPv6 extension headers that may stand between the fixed header and TCP or UDP.
constexpr uint32_t ipv6_extension_headers[] = {0, 43, 44, 60, 51};
constexpr uint32_t ipv6_authentication = 51;

// A conditional jump of classic BPF goes at most 255 instructions forward, so
// the port tests come in blocks, each with an accept of its own behind it.
constexpr std::size_t block_instructions = 200;

struct PortRange {
    uint32_t first;
    uint32_t last;
};

// The ports sorted, without duplicates, with runs of consecutive numbers joined.
std::vector<PortRange> port_ranges(std::vector<uint16_t> ports) {
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    std::vector<PortRange> ranges;
    for (const uint16_t port : ports) {
        if (!ranges.empty() && ranges.back().last + 1 == port) {
            ranges.back().last = port;
        } else {
            ranges.push_back({port, port});
        }
    }
    return ranges;
}

// Emits instructions with jumps to labels and resolves the offsets at the end.
class Assembler {
  public:
    using Label = std::size_t;
    static constexpr Label next = std::numeric_limits<Label>::max();  // the next instruction

    Label label() {
        positions.push_back(next);
        return positions.size() - 1;
    }
    void place(Label label) { positions[label] = code.size(); }

    void statement(uint16_t op, uint32_t k) { code.push_back(BPF_STMT(op, k)); }

    void jump(uint16_t op, uint32_t k, Label if_true, Label if_false) {
        fixups.push_back({code.size(), if_true, if_false});
        code.push_back(BPF_JUMP(BPF_JMP | op, k, 0, 0));
    }

    void jump_always(Label target) {
        fixups.push_back({code.size(), target, next});
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JA, 0, 0, 0));
    }

    // False when a conditional jump ends up too far for its 8-bit offset.
    bool finish(std::vector<sock_filter>& program) {
        for (const Fixup& fixup : fixups) {
            sock_filter& instruction = code[fixup.at];
            if (BPF_OP(instruction.code) == BPF_JA) {
                instruction.k = static_cast<uint32_t>(offset(fixup.at, fixup.if_true));
                continue;
            }
            const std::size_t jt = offset(fixup.at, fixup.if_true);
            const std::size_t jf = offset(fixup.at, fixup.if_false);
            if (jt > 255 || jf > 255) {
                return false;
            }
            instruction.jt = static_cast<uint8_t>(jt);
            instruction.jf = static_cast<uint8_t>(jf);
        }
        program = std::move(code);
        return true;
    }

  private:
    struct Fixup {
        std::size_t at;
        Label if_true;
        Label if_false;
    };

    std::size_t offset(std::size_t from, Label target) const {
        return target == next ? 0 : positions[target] - from - 1;
    }

    std::vector<sock_filter> code;
    std::vector<std::size_t> positions;
    std::vector<Fixup> fixups;
};

using Label = Assembler::Label;

// With a port in A: accepts the frame when it is in one of the ranges, and
// otherwise goes on after the tests.
void accept_listed_port(Assembler& a, const std::vector<PortRange>& ranges) {
    std::size_t i = 0;
    while (i < ranges.size()) {
        const Label accept = a.label();
        const Label after_block = a.label();
        for (std::size_t used = 0; i < ranges.size() && used + 2 <= block_instructions; ++i) {
            const PortRange& range = ranges[i];
            if (range.first == range.last) {
                a.jump(BPF_JEQ | BPF_K, range.first, accept, Assembler::next);
                used += 1;
            } else {
                const Label outside = a.label();
                a.jump(BPF_JGE | BPF_K, range.first, Assembler::next, outside);
                a.jump(BPF_JGT | BPF_K, range.last, outside, accept);
                a.place(outside);
                used += 2;
            }
        }
        a.jump_always(after_block);
        a.place(accept);
        a.statement(BPF_RET | BPF_K, accept_frame);
        a.place(after_block);
    }
}

// Loads the source port and then the destination port, the one two bytes after
// it, with `mode` (BPF_ABS or BPF_IND), and accepts the frame when either is
// listed; drops it otherwise.
void accept_either_listed_port(Assembler& a, const std::vector<PortRange>& ranges, uint16_t mode,
                               uint32_t source_offset) {
    a.statement(BPF_LD | BPF_H | mode, source_offset);
    accept_listed_port(a, ranges);
    a.statement(BPF_LD | BPF_H | mode, source_offset + 2);
    accept_listed_port(a, ranges);
    a.statement(BPF_RET | BPF_K, drop_frame);
}

// Hop-by-hop options, routing and destination options: a next header byte and
// a length byte in 8-byte units, not counting the first 8.
constexpr uint32_t ipv6_length_byte_headers[] = {0, 43, 60};
constexpr uint32_t ipv6_fragment = 44;
// How many extension headers the program walks; a chain longer than that, and
// an authentication header (whose length counts otherwise), go to user space.
constexpr int prefilter_ipv6_headers = 2;

// IPv6, with the next header of the fixed 40-byte header at byte 20. X holds
// the offset of the header that A names: the ports of TCP or UDP there, or an
// extension header whose own next header and length move both on. Only the
// fragment at offset 0 has ports; a later one is dropped, as is anything that
// carries no ports (ICMPv6, ESP, no next header) or a header that would be
// read past the frame's end. What is still undecided after
// prefilter_ipv6_headers headers passes whole to user space, which walks on.
void walk_ipv6_headers(Assembler& a, const std::vector<PortRange>& ranges,
                       bool data_segments_only) {
    const Label ports = a.label();
    const Label drop = a.label();
    const Label pass = a.label();
    a.statement(BPF_LDX | BPF_W | BPF_IMM, 54);
    a.statement(BPF_LD | BPF_B | BPF_ABS, 20);
    for (int header = 0; header <= prefilter_ipv6_headers; ++header) {
        a.jump(BPF_JEQ | BPF_K, protocol_tcp, ports, Assembler::next);
        a.jump(BPF_JEQ | BPF_K, protocol_udp, ports, Assembler::next);
        if (header == prefilter_ipv6_headers) {
            for (const uint32_t type : ipv6_extension_headers) {
                a.jump(BPF_JEQ | BPF_K, type, pass, Assembler::next);
            }
            a.jump_always(drop);
            break;
        }
        const Label length_byte = a.label();
        const Label fragment = a.label();
        const Label walked = a.label();
        for (const uint32_t type : ipv6_length_byte_headers) {
            a.jump(BPF_JEQ | BPF_K, type, length_byte, Assembler::next);
        }
        a.jump(BPF_JEQ | BPF_K, ipv6_fragment, fragment, Assembler::next);
        a.jump(BPF_JEQ | BPF_K, ipv6_authentication, pass, drop);

        // The next header waits in M[0] while A works out where it starts.
        a.place(length_byte);
        a.statement(BPF_LD | BPF_B | BPF_IND, 0);
        a.statement(BPF_ST, 0);
        a.statement(BPF_LD | BPF_B | BPF_IND, 1);
        a.statement(BPF_ALU | BPF_LSH | BPF_K, 3);
        a.statement(BPF_ALU | BPF_ADD | BPF_K, 8);
        a.jump_always(walked);

        // The offset, in 8-byte units, in the top 13 bits of bytes 2 and 3.
        a.place(fragment);
        a.statement(BPF_LD | BPF_H | BPF_IND, 2);
        a.jump(BPF_JSET | BPF_K, 0xfff8, drop, Assembler::next);
        a.statement(BPF_LD | BPF_B | BPF_IND, 0);
        a.statement(BPF_ST, 0);
        a.statement(BPF_LD | BPF_IMM, 8);

        a.place(walked);
        a.statement(BPF_ALU | BPF_ADD | BPF_X, 0);
        a.statement(BPF_MISC | BPF_TAX, 0);
        a.statement(BPF_LD | BPF_MEM, 0);
    }
    a.place(pass);
    a.statement(BPF_RET | BPF_K, accept_frame);
    a.place(drop);
    a.statement(BPF_RET | BPF_K, drop_frame);
    a.place(ports);
    if (data_segments_only) {
        // As for IPv4, with the packet's length from the payload length at
        // byte 18 (0 for a jumbogram) and the 40 bytes of the fixed header:
        // empty when payload length + 54 is no more than X + 4 * data offset.
        // X waits in M[2] while it holds that sum.
        const Label listed = a.label();
        const Label has_data = a.label();
        a.jump(BPF_JEQ | BPF_K, protocol_tcp, Assembler::next, listed);
        a.statement(BPF_LD | BPF_B | BPF_IND, 13);
        a.jump(BPF_JSET | BPF_K, tcp_syn, listed, Assembler::next);
        a.statement(BPF_STX, 2);
        a.statement(BPF_LD | BPF_B | BPF_IND, 12);
        a.statement(BPF_ALU | BPF_AND | BPF_K, 0xf0);
        a.statement(BPF_ALU | BPF_RSH | BPF_K, 2);
        a.statement(BPF_ALU | BPF_ADD | BPF_X, 0);
        a.statement(BPF_ST, 1);
        a.statement(BPF_LD | BPF_H | BPF_ABS, 18);
        a.jump(BPF_JEQ | BPF_K, 0, listed, Assembler::next);
        a.statement(BPF_ALU | BPF_ADD | BPF_K, 54);
        a.statement(BPF_LDX | BPF_W | BPF_MEM, 1);
        a.jump(BPF_JGT | BPF_X, 0, has_data, Assembler::next);
        a.statement(BPF_RET | BPF_K, drop_frame);
        a.place(has_data);
        a.statement(BPF_LDX | BPF_W | BPF_MEM, 2);
        a.place(listed);
    }
    accept_either_listed_port(a, ranges, BPF_IND, 0);
}

// With X = 4 * IHL of an IPv4 frame long enough for its ports: drops a TCP
// segment that neither opens a connection (SYN) nor carries data, and goes on
// with X as it was for anything else. The segment is empty when the total
// length at byte 16 is no more than its IP and TCP headers; a total length of
// 0 (a segment the kernel has yet to cut up) leaves it open. Flags and data
// offset lie within the first 14 bytes of the TCP header: a frame shorter
// than that is dropped by the load.
void drop_empty_ipv4_tcp(Assembler& a) {
    const Label go_on = a.label();
    const Label restore = a.label();
    const Label empty = a.label();
    a.statement(BPF_LD | BPF_B | BPF_ABS, 23);
    a.jump(BPF_JEQ | BPF_K, protocol_tcp, Assembler::next, go_on);
    a.statement(BPF_LD | BPF_B | BPF_IND, 14 + 13);
    a.jump(BPF_JSET | BPF_K, tcp_syn, go_on, Assembler::next);
    a.statement(BPF_LD | BPF_B | BPF_IND, 14 + 12);
    a.statement(BPF_ALU | BPF_AND | BPF_K, 0xf0);
    a.statement(BPF_ALU | BPF_RSH | BPF_K, 2);  // 4 * data offset
    a.statement(BPF_ALU | BPF_ADD | BPF_X, 0);
    a.statement(BPF_MISC | BPF_TAX, 0);
    a.statement(BPF_LD | BPF_H | BPF_ABS, 16);
    a.jump(BPF_JEQ | BPF_K, 0, restore, Assembler::next);
    a.jump(BPF_JGT | BPF_X, 0, restore, empty);
    a.place(empty);
    a.statement(BPF_RET | BPF_K, drop_frame);
    a.place(restore);
    a.statement(BPF_LDX | BPF_B | BPF_MSH, 14);
    a.place(go_on);
}

// `ranges` null: the ports are left to user space.
bool assemble(const std::vector<PortRange>* ranges, bool ipv6, bool data_segments_only,
              std::vector<sock_filter>& program) {
    Assembler a;
    const Label ipv4 = a.label();
    const Label ipv6_frame = a.label();
    const Label not_ip = a.label();

    a.statement(BPF_LD | BPF_H | BPF_ABS, 12);
    a.jump(BPF_JEQ | BPF_K, ethertype_ipv4, ipv4, Assembler::next);
    if (ipv6) {
        a.jump(BPF_JEQ | BPF_K, ethertype_ipv6, Assembler::next, not_ip);
        a.jump_always(ipv6_frame);
    }
    a.place(not_ip);
    a.statement(BPF_RET | BPF_K, drop_frame);

    // IPv4: TCP or UDP, and at least the bytes handle_frame reads: the source
    // address (up to byte 30) and the ports (up to 18 + 4 * IHL). A load past the
    // end of the frame drops it as well, but the address is never loaded here.
    a.place(ipv4);
    const Label transport = a.label();
    const Label short_frame = a.label();
    const Label long_enough = a.label();
    a.statement(BPF_LD | BPF_B | BPF_ABS, 23);
    a.jump(BPF_JEQ | BPF_K, protocol_tcp, transport, Assembler::next);
    a.jump(BPF_JEQ | BPF_K, protocol_udp, transport, short_frame);
    a.place(transport);
    // A later fragment carries payload where the ports would be.
    a.statement(BPF_LD | BPF_H | BPF_ABS, 20);
    a.jump(BPF_JSET | BPF_K, 0x1fff, short_frame, Assembler::next);
    a.statement(BPF_LD | BPF_W | BPF_LEN, 0);
    a.jump(BPF_JGE | BPF_K, 30, Assembler::next, short_frame);
    a.statement(BPF_LDX | BPF_B | BPF_MSH, 14);  // X = 4 * IHL
    a.statement(BPF_ALU | BPF_SUB | BPF_K, 18);  // no wrap: the length is 30 or more
    a.jump(BPF_JGE | BPF_X, 0, long_enough, Assembler::next);
    a.place(short_frame);
    a.statement(BPF_RET | BPF_K, drop_frame);
    a.place(long_enough);
    if (data_segments_only) {
        drop_empty_ipv4_tcp(a);
    }
    if (ranges) {
        accept_either_listed_port(a, *ranges, BPF_IND, 14);
    } else {
        a.statement(BPF_RET | BPF_K, accept_frame);
    }

    if (ipv6) {
        a.place(ipv6_frame);
        if (ranges) {
            walk_ipv6_headers(a, *ranges, data_segments_only);
        } else {
            a.statement(BPF_RET | BPF_K, accept_frame);
        }
    }
    return a.finish(program);
}

}  // namespace

std::vector<sock_filter> packet_prefilter(const std::vector<uint16_t>& ports, bool ipv6,
                                          bool data_segments_only) {
    if (ports.empty()) {
        return {BPF_STMT(BPF_RET | BPF_K, drop_frame)};
    }
    const std::vector<PortRange> ranges = port_ranges(ports);
    std::vector<sock_filter> program;
    if (assemble(&ranges, ipv6, data_segments_only, program) &&
        program.size() <= max_prefilter_instructions) {
        return program;
    }
    assemble(nullptr, ipv6, data_segments_only, program);
    return program;
}

std::size_t prefilter_ranges_left_out(const std::vector<uint16_t>& ports, bool ipv6,
                                      bool data_segments_only) {
    if (ports.empty()) {
        return 0;
    }
    const std::vector<PortRange> ranges = port_ranges(ports);
    std::vector<sock_filter> program;
    if (assemble(&ranges, ipv6, data_segments_only, program) &&
        program.size() <= max_prefilter_instructions) {
        return 0;
    }
    return ranges.size();
}

void warn_if_ports_too_long_for_prefilter(const Settings& in) {
#ifndef IDLEWARDEN_NO_PREFILTER
    const std::size_t ranges =
        prefilter_ranges_left_out(in.ports, in.ipv6_traffic_enabled, in.connection_idle_limit > 0);
    if (ranges != 0) {
        report_warning("The ports list is too long for the in-kernel filter (" +
                       std::to_string(ranges) + " ranges), every frame is judged in the daemon");
    }
#endif
}

void install_packet_prefilter(LinuxRawSocket& socket) {
#ifdef IDLEWARDEN_NO_PREFILTER
    (void)socket;
#else
    if (socket.descriptor() == -1) {
        return;
    }
    warn_if_ports_too_long_for_prefilter(settings());
    if (!socket.attachFilter(packet_prefilter(settings().ports, settings().ipv6_traffic_enabled,
                                              settings().connection_idle_limit > 0))) {
        report_warning(std::string("Cannot attach the in-kernel packet filter: ") +
                       std::strerror(errno) + ", every frame is judged in the daemon");
    }
#endif
}
