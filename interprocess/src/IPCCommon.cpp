/*
 * Defines the shared protocol keys, service-name prefix and helper-protocol words that both ends
 * must spell identically.
 */
#include "interprocess/src/IPCCommon.h"

namespace Norvale {
namespace IPC {

const std::string kMacDomainName = "com.Norvale.";
const std::string kPropertySource = "source";
const std::string kPropertyMessage = "message";
const std::string kRunPrefix = "run ";
const std::string kOk = "ok";
const std::string kPropertyPackage = "package";
const std::string kPropertySignature = "signature";

} // namespace IPC
} // namespace Norvale
