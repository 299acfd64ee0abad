#include "platform/display/Display.h"

#include "platform/linux/Environment.h"

namespace Norvale::Platform::Display
{
std::string Name()
{
    return EnvironmentSetting("DISPLAY");
}

std::string MissingReason()
{
    return Name().empty() ? "DISPLAY is not set" : std::string();
}
} // namespace Norvale::Platform::Display
