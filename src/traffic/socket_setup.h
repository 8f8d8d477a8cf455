// The packet socket's set-up at start-up.
#pragma once

#include <string>

class LinuxRawSocket;

// Readies the packet socket for the loop: non-blocking, the prefilter
// attached, bound to interface_name. A socket that could not be opened is
// reported as an error ("network traffic is not watched"); an interface it
// cannot capture on as a warning, and the socket then captures on all.
void set_up_packet_socket(LinuxRawSocket& socket);

// Looks the capture interface up by name, with no socket, as --check-config
// does: the warning start-up would give for it ("Cannot capture on interface
// 'NAME': ERRNO, capturing on all interfaces"), or "" when the kernel knows
// the name (or it is empty: every interface).
std::string capture_interface_problem(const std::string& name);
