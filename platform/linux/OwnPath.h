#pragma once

#include <string>

namespace Norvale {
namespace Platform {

// The folder of the running executable, with links resolved ("" when it cannot be read): the
// programs that ship together (updater, helper, tools) find each other there.
std::string OwnExecutableDirectory();

} // namespace Platform
} // namespace Norvale
