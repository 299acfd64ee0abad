#include "platform/system/SystemCommands.h"
#include "platform/linux/Environment.h"
#include "platform/linux/OwnPath.h"
#include "platform/linux/TrustedPath.h"
#include "platform/system/linux/LinuxToolSettings.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#ifndef NORVALE_DISKIMAGE_TOOL
#error "NORVALE_DISKIMAGE_TOOL must name the built disk-image tool"
#endif
#ifndef NORVALE_PKGINSTALLER_TOOL
#error "NORVALE_PKGINSTALLER_TOOL must name the built package-installer tool"
#endif

namespace Norvale::Platform::System {

namespace {

// An installed updater has its tools beside it (the helper checks that the
// installer named in a request is its own, which sits there too); one run
// from the build tree uses the tree's.
std::string ToolPath(const char* toolName, const char* builtPath)
{
    const std::string dir = EnvironmentSetting(Linux::kToolsDirVariable);
    if (!dir.empty())
        return dir + "/" + toolName;
    const std::string ownDir = Norvale::Platform::OwnExecutableDirectory();
    if (!ownDir.empty())
    {
        std::string beside = ownDir + "/" + toolName;
        if (::access(beside.c_str(), X_OK) == 0)
            return beside;
    }
    return builtPath;
}

// The "target" line of the helper's system configuration: the only target an installed helper
// serves, so the one to ask for.
std::string ConfiguredTarget()
{
    std::ifstream in(Linux::kHelperConfigFile);
    std::string line;
    while (std::getline(in, line))
    {
        const auto equal = line.find('=');
        if (equal == std::string::npos)
            continue;
        const auto trim = [](const std::string& text) {
            const auto first = text.find_first_not_of(" \t\r");
            const auto last = text.find_last_not_of(" \t\r");
            return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
        };
        if (trim(line.substr(0, equal)) == "target")
            return trim(line.substr(equal + 1));
    }
    return std::string();
}

std::string InstallRoot()
{
    std::string root = EnvironmentSetting(Linux::kInstallRootVariable);
    if (!root.empty())
        return root;
    root = ConfiguredTarget();
    if (!root.empty())
        return root;
    return EnvironmentSetting("HOME") + "/.local/share/norvale/root";
}

std::string FindOnPath(const std::string& program)
{
    const std::string path = EnvironmentSetting("PATH");
    std::string::size_type start = 0;
    while (start <= path.size())
    {
        std::string::size_type end = path.find(':', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string dir = path.substr(start, end - start);
        if (!dir.empty())
        {
            std::string candidate = dir;
            candidate += '/';
            candidate += program;
            if (::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        start = end + 1;
    }
    return std::string();
}

std::string Opener()
{
    std::string opener = EnvironmentSetting(Linux::kOpenerVariable);
    if (opener.empty())
        opener = FindOnPath("xdg-open");
    if (opener.empty())
        opener = "xdg-open";
    return opener;
}

} // namespace

std::string InstallTarget()
{
    return InstallRoot();
}

ToolSet CurrentToolSet()
{
    ToolSet tools;
    const std::string diskImage = QuoteForShell(ToolPath(Linux::kDiskImageToolName, NORVALE_DISKIMAGE_TOOL));
    tools.attachImage = diskImage + " attach";
    tools.detachImage = diskImage + " detach -f";
    tools.openForUser = QuoteForShell(Opener());
    tools.installPackage = QuoteForShell(ToolPath(Linux::kPackageInstallerToolName, NORVALE_PKGINSTALLER_TOOL)) +
                           " -verboseR -target " + QuoteForShell(InstallRoot()) + " -pkg";
    return tools;
}

std::string MountBase()
{
    std::string base = EnvironmentSetting(Linux::kMountBaseVariable);
    if (!base.empty())
        return base;
    const std::string runtimeDir = EnvironmentSetting("XDG_RUNTIME_DIR");
    if (!runtimeDir.empty() && ::access(runtimeDir.c_str(), W_OK) == 0)
        return runtimeDir + "/Volumes/updatemanager";
    const std::string home = EnvironmentSetting("HOME");
    if (!home.empty())
        return home + "/.cache/norvale/Volumes/updatemanager";
    // A shared folder: another user may have made this name first and could then swap what is
    // mounted under it. Used only when it is this user's own private folder.
    const std::string own = "/tmp/norvale-" + std::to_string(::getuid());
    std::string error;
    if (!PrivateFolder(own, ::getuid(), error))
        return std::string();
    return own + "/Volumes/updatemanager";
}

} // namespace Norvale::Platform::System
