/*
 * Resolves /proc/self/exe with readlink, builds the path from the returned length since readlink
 * writes no terminating zero, and cuts it at the last slash.
 */
#include "platform/linux/OwnPath.h"

#include <unistd.h>

namespace Norvale {
namespace Platform {

std::string OwnExecutableDirectory()
{
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0)
        return std::string();
    const std::string self(path, static_cast<std::size_t>(n));
    return self.substr(0, self.rfind('/'));
}

} // namespace Platform
} // namespace Norvale
