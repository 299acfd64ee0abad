/*
 * Checks a path and each folder above it by walking up one component at a time with lstat, so a
 * symbolic link anywhere is caught rather than followed. It also creates or checks a private
 * folder.
 */
#include "platform/linux/TrustedPath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Norvale {
namespace Platform {

bool TrustedPath(const std::string& path, uid_t owner, std::string& error)
{
    if (path.empty() || path[0] != '/')
    {
        error = "\"" + path + "\" is not an absolute path";
        return false;
    }
    std::string current = path;
    // Trailing slashes are dropped so that "/opt/app/" is checked as "/opt/app"; "/" alone is
    // kept.
    while (current.size() > 1 && current.back() == '/')
        current.pop_back();
    bool object = true;
    for (;;)
    {
        struct stat info
        {};
        if (::lstat(current.c_str(), &info) != 0)
        {
            error = current + ": " + std::strerror(errno);
            return false;
        }
        if (S_ISLNK(info.st_mode))
        {
            error = current + " is a symbolic link";
            return false;
        }
        if (info.st_uid != 0 && info.st_uid != owner)
        {
            error = current + " belongs to uid " + std::to_string(info.st_uid);
            return false;
        }
        const bool sticky = S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0;
        // 022 is the group and other write bits. object is true only on the first pass, so a
        // sticky folder such as /tmp passes as an ancestor but never as the path itself.
        if ((info.st_mode & 022) != 0 && (object || !sticky))
        {
            error = current + " can be changed by others";
            return false;
        }
        if (current == "/")
            return true;
        const auto slash = current.find_last_of('/');
        // Example: "/opt/app" becomes "/opt", then "/" (its slash is at 0), where the loop ends.
        current = slash == 0 ? "/" : current.substr(0, slash);
        object = false;
    }
}

bool PrivateFolder(const std::string& dir, uid_t owner, std::string& error)
{
    // An existing entry (EEXIST) is accepted here and judged by lstat below, which rejects a
    // symbolic link; 077 then forbids any group or other permission bit.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    {
        error = "cannot create " + dir + ": " + std::strerror(errno);
        return false;
    }
    struct stat info
    {};
    if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    {
        error = dir + " is not a folder";
        return false;
    }
    if (info.st_uid != owner || (info.st_mode & 077) != 0)
    {
        error = dir + " must belong to uid " + std::to_string(owner) + " with mode 0700";
        return false;
    }
    return true;
}

} // namespace Platform
} // namespace Norvale
