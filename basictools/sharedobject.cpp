/*
 * Path helpers for locating the running image. One collapses "/./" steps; the other replaces a
 * relative loader name with the executable's link target.
 */
#include "basictools/sharedobject.h"

#include <unistd.h>

#include <climits>

namespace Norvale {

std::string CollapseDotSteps(const std::string& path)
{
    std::string result = path;
    std::string::size_type pos = 0;
    while ((pos = result.find("/./", pos)) != std::string::npos)
    {
        result.replace(pos, 3, "/");
        pos += 1;
    }
    return result;
}

std::string ResolveImagePath(const std::string& imageName)
{
    if (!imageName.empty() && imageName[0] == '/')
        return imageName;
    char buffer[PATH_MAX];
    // readlink adds no terminating zero, so the length n builds the string; on failure the
    // reported name is kept.
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return imageName;
    return std::string(buffer, static_cast<std::size_t>(n));
}

} // namespace Norvale
