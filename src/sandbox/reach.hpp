// The body of the hidden `reach` role: which of some addresses a container can open a TCP
// connection to. The worker runs it on an internal network to see whether the network keeps
// its members away from the machine.
#pragma once

#include <chrono>
#include <iosfwd>
#include <string>
#include <vector>

namespace jelbo::sandbox {

// Tries every target ("a.b.c.d:port" or "[v6-address%interface]:port") at the same time and
// prints "REACHABLE <target>" for each one that accepted a connection within `limit`, then
// "PROBED". Targets it cannot read are reported on `err` and count as not reached. Returns 0.
int reachMain(const std::vector<std::string>& targets, std::ostream& out, std::ostream& err,
              std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace jelbo::sandbox
