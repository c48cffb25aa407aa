// The certificate authorities the operating system itself keeps as trusted, where it keeps
// them in a store of its own rather than in files.
#pragma once

#include <string>
#include <vector>

namespace jelbo::sys {

// The DER encodings of the system store's trusted root certificates: on Windows those of the
// current user's and the machine's root stores. Elsewhere the roots are files, which the HTTP
// client finds itself, and this is empty.
std::vector<std::string> systemRootCertificates();

}  // namespace jelbo::sys
