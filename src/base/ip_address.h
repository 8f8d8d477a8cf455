// An IP address as it stands in a packet or in the kernel's socket table.
#pragma once

// An IPv4 or IPv6 address as it stands in a packet, first byte first.
struct IpAddress {
    bool is_ipv6 = false;  // 16 bytes of IPv6, otherwise the first 4 are IPv4
    unsigned char bytes[16]{};
};
