#pragma once

#include <string>

namespace Norvale {
namespace UpdateManager {

// Host name of the production resources server: bare host, no scheme, port or path.
extern const std::string& kProdServer;

} // namespace UpdateManager
} // namespace Norvale
