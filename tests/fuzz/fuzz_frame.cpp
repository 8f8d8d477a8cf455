// handle_frame on a heap buffer of exactly the frame's length, so that the
// address sanitizer catches a read past its end, checked against a statement of
// which frames are important. The kernel's prefilter for the same ports is run
// on the frame too: it must pass every important frame, and for IPv4 no other.
// The input is a flags byte (bit 0: is_big_endian, bit 1: ipv6_traffic_enabled,
// bit 2: a long list, bit 3: a connection idle limit), a count byte, and then
// the frame. Without bit 2 the
// count (modulo 9) of ports follows, two bytes each, high byte first, before
// the frame; with it the count chooses a list of 150 to 2400 ports, none next
// to another, so that the prefilter is a program of many blocks or, past what
// one program holds, the one that leaves the ports to handle_frame.
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/idle_timer.h"
#include "config/settings.h"
#include "fixtures.h"
#include "fuzz.h"
#include "traffic/packet_prefilter.h"
#include "traffic/traffic_filter.h"

namespace {

const timespec match_time{4242, 4242};
timespec fixed_clock() {
    return match_time;
}

struct Verdict {
    bool important = false;
    uint16_t src_port = 0;
    uint16_t dst_port = 0;
    IpAddress src_ip;
};

// Where the ports of an IPv6 frame begin, behind at most eight extension
// headers (hop-by-hop 0, routing 43, fragment 44, authentication 51,
// destination options 60), each of which must lie within the frame; a fragment
// other than the first has no ports. 0 when the frame carries no TCP or UDP
// ports.
std::size_t ipv6_ports_at(const std::vector<unsigned char>& f) {
    if (f.size() < 14 + 40) {
        return 0;
    }
    unsigned char next = f[14 + 6];
    std::size_t at = 14 + 40;
    for (int seen = 0; next != 6 && next != 17; ++seen) {
        if (seen == 8 || f.size() < at + 8) {
            return 0;
        }
        std::size_t size = 0;
        switch (next) {
            case 0:
            case 43:
            case 60:
                size = 8 * (f[at + 1] + 1u);
                break;
            case 51:
                size = 4 * (f[at + 1] + 2u);
                break;
            case 44:
                if ((f[at + 2] << 8 | f[at + 3]) >> 3 != 0) {
                    return 0;
                }
                size = 8;
                break;
            default:
                return 0;
        }
        next = f[at];
        at += size;
    }
    return f.size() >= at + 4 ? at : 0;
}

// The transport protocol of an IPv6 frame whose ports ipv6_ports_at found.
unsigned char ipv6_protocol(const std::vector<unsigned char>& f) {
    unsigned char next = f[14 + 6];
    std::size_t at = 14 + 40;
    while (next != 6 && next != 17) {
        const std::size_t size = next == 44   ? 8
                                 : next == 51 ? 4 * (f[at + 1] + 2u)
                                              : 8 * (f[at + 1] + 1u);
        next = f[at];
        at += size;
    }
    return next;
}

// With a connection idle limit, whether the TCP segment whose header starts at
// `transport` counts: it holds its flags and data offset (14 bytes), and it is
// a SYN, or the IP length field (bytes 16 and 17 of IPv4; for IPv6 bytes 18 and
// 19 plus the 40 of the fixed header) is 0 or more than the IP and TCP headers.
// Each input starts with no flow known, so a one-byte segment counts as well.
bool segment_counts(const std::vector<unsigned char>& f, std::size_t transport, bool is_ipv6) {
    if (f.size() < transport + 14) {
        return false;
    }
    if ((f[transport + 13] & 0x02) != 0) {
        return true;
    }
    std::size_t ip_length = is_ipv6 ? (f[18] << 8 | f[19]) : (f[16] << 8 | f[17]);
    if (ip_length == 0) {
        return true;
    }
    if (is_ipv6) {
        ip_length += 40;
    }
    return ip_length > transport - 14 + 4u * (f[transport + 12] >> 4);
}

// IPv4: an Ethernet frame with EtherType 0x0800, protocol 6 or 17 and fragment
// offset 0 whose transport header, 4 x IHL bytes behind the IPv4 header at byte 14, starts
// with a listed source or destination port; the frame must hold the source
// address (bytes 26 to 29) and both ports. IPv6, while the watch is on:
// EtherType 0x86DD, the ports behind the extension headers, the source address
// at bytes 22 to 37. Unless is_big_endian is set, the ports are read high byte
// first.
Verdict model(const std::vector<unsigned char>& f, const std::vector<uint16_t>& listed,
              bool big_endian, bool ipv6, bool data_only) {
    Verdict v;
    std::size_t transport = 0;
    std::size_t address = 0;
    std::size_t address_size = 0;
    bool is_tcp = false;
    if (f.size() >= 14 && f[12] == 0x86 && f[13] == 0xdd && ipv6) {
        transport = ipv6_ports_at(f);
        is_tcp = transport != 0 && ipv6_protocol(f) == 6;
        address = 22;
        address_size = 16;
        v.src_ip.is_ipv6 = true;
    } else if (f.size() >= 24 && f[12] == 0x08 && f[13] == 0x00 && (f[23] == 6 || f[23] == 17)) {
        transport = 14 + 4 * (f[14] & 0x0f);
        address = 26;
        address_size = 4;
        is_tcp = f[23] == 6;
        // A later fragment (offset not 0) has no ports.
        if (f.size() < 30 || f.size() < transport + 4 || ((f[20] << 8 | f[21]) & 0x1fff) != 0) {
            transport = 0;
        }
    }
    if (transport == 0) {
        return v;
    }
    auto port = [&](std::size_t at) {
        return static_cast<uint16_t>(big_endian ? f[at] | f[at + 1] << 8 : f[at] << 8 | f[at + 1]);
    };
    v.src_port = port(transport);
    v.dst_port = port(transport + 2);
    std::copy(f.begin() + address, f.begin() + address + address_size, v.src_ip.bytes);
    auto is_listed = [&](uint16_t p) {
        return std::find(listed.begin(), listed.end(), p) != listed.end();
    };
    v.important = (is_listed(v.src_port) || is_listed(v.dst_port)) &&
                  (!data_only || !is_tcp || segment_counts(f, transport, address_size == 16));
    return v;
}

// What the prefilter passes. IPv4: TCP or UDP frames at fragment offset 0 long enough for
// handle_frame, with a listed port (any, when the ports do not fit into one
// program). IPv6, with the watch on: TCP or UDP with a listed port directly
// behind the fixed header or behind up to two hop-by-hop, routing, destination
// options or first-fragment headers, and any frame still undecided after two
// such headers or at an authentication header (every IPv6 frame, when the
// ports do not fit); a later fragment or a header past the end drops. Nothing else,
// and nothing at all when no port is listed. An IPv6 frame cut off within the
// destination port may pass on its source port alone: handle_frame, which
// needs both, then ignores it, so either verdict is sound.
enum class Pass { no, yes, either };
Pass prefilter_passes(const std::vector<unsigned char>& f, const std::vector<uint16_t>& listed,
                      bool ipv6, bool fits, bool data_only) {
    auto port = [&](std::size_t at) { return static_cast<uint16_t>(f[at] << 8 | f[at + 1]); };
    auto either_listed = [&](std::size_t at) {
        return std::find(listed.begin(), listed.end(), port(at)) != listed.end() ||
               std::find(listed.begin(), listed.end(), port(at + 2)) != listed.end();
    };
    // With no port listed nothing can be important.
    if (f.size() < 14 || listed.empty()) {
        return Pass::no;
    }
    if (f[12] == 0x08 && f[13] == 0x00) {
        if (f.size() < 24 || (f[23] != 6 && f[23] != 17)) {
            return Pass::no;
        }
        const std::size_t transport = 14 + 4 * (f[14] & 0x0f);
        if (f.size() < 30 || f.size() < transport + 4 || ((f[20] << 8 | f[21]) & 0x1fff) != 0) {
            return Pass::no;
        }
        if (data_only && f[23] == 6 && !segment_counts(f, transport, false)) {
            return Pass::no;
        }
        return !fits || either_listed(transport) ? Pass::yes : Pass::no;
    }
    if (f[12] == 0x86 && f[13] == 0xdd && ipv6) {
        if (!fits) {
            return Pass::yes;
        }
        if (f.size() < 21) {
            return Pass::no;
        }
        unsigned char next = f[20];
        std::size_t at = 54;
        for (int walked = 0;; ++walked) {
            const bool extension = next == 0 || next == 43 || next == 44 || next == 60;
            if (next == 6 || next == 17) {
                if (data_only && next == 6 && !segment_counts(f, at, true)) {
                    return Pass::no;
                }
                if (f.size() >= at + 4) {
                    return either_listed(at) ? Pass::yes : Pass::no;
                }
                return f.size() >= at + 2 ? Pass::either : Pass::no;
            }
            if (next == 51 || (extension && walked == 2)) {
                return Pass::yes;  // left to user space
            }
            if (!extension) {
                return Pass::no;
            }
            if (next == 44) {
                if (f.size() < at + 4 || ((f[at + 2] << 8 | f[at + 3]) & 0xfff8) != 0) {
                    return Pass::no;
                }
                next = f[at];
                at += 8;
            } else {
                if (f.size() < at + 2) {
                    return Pass::no;
                }
                next = f[at];
                at += 8 * (f[at + 1] + 1u);
            }
        }
    }
    return Pass::no;
}

std::vector<uint16_t> long_port_list(uint8_t count) {
    std::vector<uint16_t> list;
    for (unsigned int i = 0; i < 150u * (1u + count % 16u); ++i) {
        list.push_back(static_cast<uint16_t>(30000 + 2 * i));
    }
    return list;
}

// Building a program for thousands of ports takes long, so each is built once.
const std::vector<sock_filter>& long_list_prefilter(uint8_t count, bool ipv6, bool data_only) {
    static std::map<std::tuple<unsigned int, bool, bool>, std::vector<sock_filter>> built;
    const std::tuple<unsigned int, bool, bool> key{count % 16u, ipv6, data_only};
    auto found = built.find(key);
    if (found == built.end()) {
        found = built.emplace(key, packet_prefilter(long_port_list(count), ipv6, data_only)).first;
    }
    return found->second;
}

bool same(const IpAddress& a, const IpAddress& b) {
    return a.is_ipv6 == b.is_ipv6 && std::equal(a.bytes, a.bytes + 16, b.bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_begin();
    clock_source = fixed_clock;
    std::size_t at = 0;
    const uint8_t flags = size > at ? data[at++] : 0;
    const bool big_endian = (flags & 1) != 0;
    const bool ipv6 = (flags & 2) != 0;
    const bool long_list = (flags & 4) != 0;
    const bool data_only = (flags & 8) != 0;
    const uint8_t count = size > at ? data[at++] : 0;
    std::vector<uint16_t> listed;
    if (long_list) {
        listed = long_port_list(count);
    } else {
        for (std::size_t i = 0; i < count % 9u && at + 1 < size; ++i, at += 2) {
            listed.push_back(static_cast<uint16_t>(data[at] << 8 | data[at + 1]));
        }
    }
    at = std::min(at, size);
    const std::vector<unsigned char> frame(data + at, data + size);
    is_big_endian = big_endian;
    edit_settings().ipv6_traffic_enabled = ipv6;
    edit_settings().ports = listed;
    edit_settings().connection_idle_limit = data_only ? 30 : 0;

    // Exactly the frame's bytes on the heap, nothing after them.
    const std::unique_ptr<char[]> buffer(new char[frame.size()]);
    std::copy(frame.begin(), frame.end(), buffer.get());
    IdleTimer idle_since;
    idle_since.since = {7, 7};
    IpAddress untouched_ip;
    untouched_ip.bytes[0] = 1;
    IpAddress src_ip = untouched_ip;
    unsigned short src_port = 11;
    unsigned short dst_port = 12;
    handle_frame(buffer.get(), static_cast<unsigned int>(frame.size()), idle_since, src_ip,
                 src_port, dst_port);

    const Verdict want = model(frame, listed, big_endian, ipv6, data_only);
    const bool reset = idle_since.since.tv_sec == match_time.tv_sec &&
                       idle_since.since.tv_nsec == match_time.tv_nsec &&
                       idle_since.reason == REASON_IMPORTANT_TRAFFIC;
    if (want.important) {
        FUZZ_CHECK(reset && fuzz_pauses() == 1, "an important frame did not restart the timer");
        FUZZ_CHECK(src_port == want.src_port && dst_port == want.dst_port,
                   "ports " + std::to_string(src_port) + " " + std::to_string(dst_port) +
                       ", the model " + std::to_string(want.src_port) + " " +
                       std::to_string(want.dst_port));
        FUZZ_CHECK(same(src_ip, want.src_ip), "wrong source address");
    } else {
        FUZZ_CHECK(idle_since.since.tv_sec == 7 && idle_since.since.tv_nsec == 7 &&
                       idle_since.reason == REASON_PROGRAM_START && fuzz_pauses() == 0 &&
                       src_port == 11 && dst_port == 12 && same(src_ip, untouched_ip),
                   "a frame that is not important changed the outputs");
    }

    // The kernel reads the ports in network order whatever is_big_endian says.
    if (!big_endian) {
        const std::vector<sock_filter>& program = long_list
                                                      ? long_list_prefilter(count, ipv6, data_only)
                                                      : packet_prefilter(listed, ipv6, data_only);
        const std::optional<uint32_t> kept =
            run_socket_filter(program, frame.data(), static_cast<unsigned int>(frame.size()));
        FUZZ_CHECK(kept.has_value(), "the prefilter is a program the kernel refuses");
        // Testing 150 ports or more takes hundreds of instructions; the program
        // that leaves them to handle_frame has a handful.
        const bool fits = !long_list || program.size() > 100;
        const Pass passes = prefilter_passes(frame, listed, ipv6, fits, data_only);
        FUZZ_CHECK(passes == Pass::either || (*kept > 0) == (passes == Pass::yes),
                   std::string("the prefilter ") + (*kept > 0 ? "passes" : "drops") +
                       " the frame, the model says otherwise");
        FUZZ_CHECK(*kept == 0 || *kept >= frame.size(), "the prefilter cuts the frame short");
        FUZZ_CHECK(passes == Pass::yes || !want.important, "the model drops an important frame");
    }
    return 0;
}
