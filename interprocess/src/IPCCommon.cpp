#include "interprocess/src/IPCCommon.h"

namespace Norvale {
namespace IPC {

const std::string kMacDomainName = "com.Norvale.";
const std::string kPropertySource = "source";
const std::string kPropertyMessage = "message";

} // namespace IPC
} // namespace Norvale
