/*
 * Fixes the production server host at build time; compiling fails unless NORVALE_PROD_SERVER is
 * defined.
 */
#include "basictools/server.h"

#ifndef NORVALE_PROD_SERVER
#error "NORVALE_PROD_SERVER must name the production resources server (CMake: UPDATER_PROD_SERVER)"
#endif

namespace Norvale {
namespace UpdateManager {

namespace {
const std::string sProdServer = NORVALE_PROD_SERVER;
}

const std::string& kProdServer = sProdServer;

} // namespace UpdateManager
} // namespace Norvale
