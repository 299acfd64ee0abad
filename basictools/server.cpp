#include "basictools/server.h"

namespace Norvale {
namespace UpdateManager {

namespace {
const std::string sProdServer = "resources.norvale.example";
}

const std::string& kProdServer = sProdServer;

} // namespace UpdateManager
} // namespace Norvale
