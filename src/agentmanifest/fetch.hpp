// Helpers shared by the manifest source and the download cache.
#pragma once

#include <string>

namespace jelbo::agentmanifest {

// An HTTP status as a status line shows it: "404 Not Found" (the code alone when it has no
// standard reason phrase).
std::string statusLine(int code);

}  // namespace jelbo::agentmanifest
