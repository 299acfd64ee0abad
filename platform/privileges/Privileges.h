#pragma once

#include <string>

namespace Norvale {
namespace Platform {
namespace Privileges {

// Gets the privileged helper tool registered under `label` (e.g. "com.Norvale.UpdaterHelper")
// running with administrator rights, after obtaining the user's authorisation for `right` where
// the platform needs one (the user may be asked for an administrator's password). Blocks while
// the user decides. True once the helper answers on its privileged service; false when the
// authorisation is refused or cancelled, or the helper cannot be started.
bool BlessHelper(const std::string& right, const std::string& label);

} // namespace Privileges
} // namespace Platform
} // namespace Norvale
