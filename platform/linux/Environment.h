#pragma once

// Shared by the Linux backends of the platform layer.

#include <cstdlib>
#include <string>

namespace Norvale {
namespace Platform {

// The value of an environment variable; empty when it is not set.
inline std::string EnvironmentSetting(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

} // namespace Platform
} // namespace Norvale
