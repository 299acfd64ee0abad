#pragma once

#include <string>

namespace Norvale {
namespace IPC {

extern const std::string kMacDomainName;   // "com.Norvale.": prefix of the service name
extern const std::string kPropertySource;  // "source": key of the sender's name
extern const std::string kPropertyMessage; // "message": key of the payload (requests and replies)

} // namespace IPC
} // namespace Norvale
