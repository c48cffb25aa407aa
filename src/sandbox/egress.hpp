// The body of the hidden `egress` role: the egress proxy of a sandboxed run.
#pragma once

#include <iosfwd>
#include <map>
#include <string>

namespace jelbo::sandbox {

// Serves the policy in env["JELBO_EGRESS_POLICY"] until SIGTERM or SIGINT. Prints
// "jelbo egress ready" on standard output once every port is listened on; refusals and failures
// go to `err`. Returns the exit status: 0 after a signal, 3 on any failure. Call it before any
// other thread is started, so that the two signals reach it.
int egressMain(const std::map<std::string, std::string>& env, std::ostream& err);

}  // namespace jelbo::sandbox
