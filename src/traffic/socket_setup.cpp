#include "traffic/socket_setup.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "traffic/LinuxRawSocket.h"
#include "globals.h"
#include "traffic/packet_prefilter.h"
#include "base/warnings.h"

void set_up_packet_socket(LinuxRawSocket& socket) {
    if (socket.descriptor() < 0) {
        report_error(std::string("Cannot open the packet socket: ") + strerror(socket.openError()) +
                     ", network traffic is not watched");
        return;
    }
    // The loop waits for frames itself and reads only once one is there; a
    // socket that never blocks cannot hold it past that wait.
    socket.disableBlocking();
    install_packet_prefilter(socket);
    if (!socket.setInputInterface(interface_name)) {
        report_warning("Cannot capture on interface '" + shown_value(interface_name) + "': " + strerror(errno) +
                       ", capturing on all interfaces");
        interface_name.clear();  // what the socket now does, as the Watching line tells
        socket.setInputInterface("");
    }
}
