// The packet socket's set-up at start-up.
#pragma once

class LinuxRawSocket;

// Readies the packet socket for the loop: non-blocking, the prefilter
// attached, bound to interface_name. A socket that could not be opened is
// reported as an error ("network traffic is not watched"); an interface it
// cannot capture on as a warning, and the socket then captures on all.
void set_up_packet_socket(LinuxRawSocket& socket);
