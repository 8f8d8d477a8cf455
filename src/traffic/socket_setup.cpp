#include "traffic/socket_setup.h"

#include <net/if.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/warnings.h"
#include "config/settings.h"
#include "traffic/LinuxRawSocket.h"
#include "traffic/packet_prefilter.h"

namespace {

std::string cannot_capture_text(const std::string& name, int error) {
    return "Cannot capture on interface '" + shown_value(name) + "': " + strerror(error) +
           ", capturing on all interfaces";
}

}  // namespace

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
    if (!socket.setInputInterface(settings().interface_name)) {
        report_warning(cannot_capture_text(settings().interface_name, errno));
        // What the socket now does, as the Watching line tells: the settings in
        // force say what is watched.
        edit_settings().interface_name.clear();
        socket.setInputInterface("");
    }
}

std::string capture_interface_problem(const std::string& name) {
    if (name.empty()) {
        return "";
    }
    // As the socket's own look-up: a name too long for the kernel is refused
    // before it is asked, and a NUL would cut the name short.
    if (name.size() >= IF_NAMESIZE) {
        return cannot_capture_text(name, ENAMETOOLONG);
    }
    if (name.find('\0') != std::string::npos || if_nametoindex(name.c_str()) == 0) {
        return cannot_capture_text(name, ENODEV);
    }
    return "";
}
