#pragma once

#include <string>

namespace Norvale {
namespace IPC {

extern const std::string kMacDomainName;   // "com.Norvale.": prefix of the service name
extern const std::string kPropertySource;  // "source": key of the sender's name
extern const std::string kPropertyMessage; // "message": key of the payload (requests and replies)

// The privileged helper's protocol: a request "run " + command line, answered "ok" on success.
extern const std::string kRunPrefix; // "run "
extern const std::string kOk;        // "ok"
// Open files handed over beside a "run " request: the package and its signature. The helper reads
// them instead of paths that the requesting user controls.
extern const std::string kPropertyPackage;   // "package"
extern const std::string kPropertySignature; // "signature"

} // namespace IPC
} // namespace Norvale
