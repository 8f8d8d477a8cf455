// The start-up line that tells what this start acts on.
#pragma once

#include <string>

// "Watching " and, separated by "; ": the important ports (or "no ports") and
// the capture interface (or "all interfaces"), whether IPv6 frames count, each
// enabled check with its
// threshold and its names, the check period, the idle timeout and the sleep
// state. For example: "Watching ports 22 445 on eth0; CPU check above 5 %;
// network check above 1000000 bytes/s on eth0; check period 10 s; idle timeout
// 15 min; sleep state mem".
// Without the packet socket (`traffic_watched` false) the ports are followed
// by "(no packet socket: traffic not watched)" in place of the interface.
std::string watching_line(bool traffic_watched = true);
