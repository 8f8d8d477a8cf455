// One reply datagram of the socket diagnostics dump, in a heap buffer of
// exactly its length. The input is a count of ports (modulo 5), the ports as two
// bytes each, high byte first, the dump's sequence number as four bytes in host
// order, then the datagram.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "checks/connection_check.h"
#include "config/settings.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_begin();
    std::size_t at = 0;
    const std::size_t count = size > at ? data[at++] % 5 : 0;
    for (std::size_t i = 0; i < count && at + 1 < size; ++i, at += 2) {
        edit_settings().ports.push_back(static_cast<uint16_t>(data[at] << 8 | data[at + 1]));
    }
    uint32_t sequence = 0;
    if (at + sizeof sequence <= size) {
        std::memcpy(&sequence, data + at, sizeof sequence);
        at += sizeof sequence;
    }
    at = std::min(at, size);
    const std::size_t length = size - at;
    const std::unique_ptr<unsigned char[]> buffer(new unsigned char[length]);
    std::copy(data + at, data + size, buffer.get());

    ConnectionSearch search;
    int error = 0;
    const DumpStatus status = parse_sock_diag_reply(buffer.get(), length, sequence, search, error);
    FUZZ_CHECK(status != DumpStatus::failed || error != 0, "a failed dump without an error");
    auto listed = [](uint16_t port) {
        return std::find(edit_settings().ports.begin(), edit_settings().ports.end(), port) !=
               edit_settings().ports.end();
    };
    FUZZ_CHECK(!search.found_local || listed(search.local.local_port),
               "a connection found by an unlisted local port");
    FUZZ_CHECK(!search.found_remote || listed(search.remote.peer_port),
               "a connection found by an unlisted remote port");
    // Less than a message header: nothing more to come when empty, and
    // malformed otherwise.
    if (length < 16) {
        FUZZ_CHECK(status == (length == 0 ? DumpStatus::more : DumpStatus::failed),
                   "a wrong verdict on " + std::to_string(length) + " bytes");
    }
    return 0;
}
