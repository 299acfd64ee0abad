// Linux: the helper is a program that ships beside the updater's executable, named after the last
// part of its label ("UpdaterHelper"). When it already answers on its service in the privileged
// domain, nothing is done. Otherwise it is started detached ("--daemon"): directly when this
// process is root, else through pkexec, where polkit asks the user for an administrator's
// password. The authorisation right is macOS's and has no meaning here.
//
// A helper started through pkexec takes nothing from this user but the wish to have it running:
// it is called with "--daemon" alone and reads only its fixed system paths (its configuration
// /etc/norvale/helper.conf, its socket in /run). A root caller is trusted with its own settings.
//
// Settings (tests and the demo):
//   UPDATER_HELPER_PATH      the helper program instead of the one beside the executable;
//   UPDATER_PKEXEC           the pkexec program (default /usr/bin/pkexec);
//   UPDATER_IPC_SYSTEM_DIR   (see platform/ipc/linux/UnixService.h) handed to the helper as
//                            --service-dir, by a root caller only;
//   UPDATER_HELPER_CONFIG    handed to the helper as --config, by a root caller only.

#include "platform/privileges/Privileges.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "platform/ipc/linux/UnixService.h"
#include "platform/linux/Environment.h"
#include "platform/linux/OwnPath.h"
#include "platform/linux/Process.h"
#include "platform/linux/TrustedPath.h"

namespace Norvale {
namespace Platform {
namespace Privileges {

namespace {

std::string HelperProgram(const std::string& label)
{
    std::string path = EnvironmentSetting("UPDATER_HELPER_PATH");
    if (!path.empty())
    {
        return path;
    }
    const std::string name = label.substr(label.rfind('.') + 1);
    const std::string directory = Norvale::Platform::OwnExecutableDirectory();
    if (name.empty() || directory.empty())
    {
        return std::string();
    }
    return directory + "/" + name;
}

// The helper will run as root: only a file that no one but root can change, in folders no one but
// root can change, may be started so, or anyone able to swap it would gain root's rights the next
// time an administrator agrees.
bool TrustedForRoot(const std::string& path)
{
    struct stat info
    {};
    std::string error;
    return TrustedPath(path, 0, error) && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           info.st_uid == 0 && (info.st_mode & 0100) != 0;
}

// Runs argv without a shell and returns its wait status, -1 when it could not be started.
int Run(const std::vector<std::string>& argv)
{
    const ProcessResult result = RunProcess(argv, ProcessOptions());
    return result.started ? result.status : -1;
}

} // namespace

bool BlessHelper(const std::string& /*right*/, const std::string& label)
{
    const std::string socketPath = IPC::ServiceSocketPath(label, true);
    if (socketPath.empty())
    {
        return false;
    }
    if (IPC::ProbeService(socketPath, true, std::chrono::seconds(2)))
    {
        return true;
    }
    const std::string helper = HelperProgram(label);
    if (!TrustedForRoot(helper))
    {
        return false;
    }
    std::vector<std::string> argv;
    if (::geteuid() != 0)
    {
        std::string pkexec = EnvironmentSetting("UPDATER_PKEXEC");
        if (pkexec.empty())
        {
            pkexec = "/usr/bin/pkexec";
        }
        if (::access(pkexec.c_str(), X_OK) != 0)
        {
            return false;
        }
        argv.push_back(pkexec);
    }
    argv.push_back(helper);
    argv.push_back("--daemon");
    if (::geteuid() == 0)
    {
        argv.push_back("--label");
        argv.push_back(label);
        const std::string serviceDir = EnvironmentSetting("UPDATER_IPC_SYSTEM_DIR");
        if (!serviceDir.empty())
        {
            argv.push_back("--service-dir");
            argv.push_back(serviceDir);
        }
        const std::string config = EnvironmentSetting("UPDATER_HELPER_CONFIG");
        if (!config.empty())
        {
            argv.push_back("--config");
            argv.push_back(config);
        }
    }
    // pkexec: 126 when the user dismissed the dialog, 127 when not authorised or without an agent.
    if (Run(argv) != 0)
    {
        return false;
    }
    // The helper returns only once it listens; the probe confirms it is root and serves us.
    return IPC::ProbeService(socketPath, true, std::chrono::seconds(5));
}

} // namespace Privileges
} // namespace Platform
} // namespace Norvale
