// Installing the package: silently through the privileged helper tool, or by
// opening it for the user.
#include "updatemanager/src/resources/Installer.h"

#include "basictools/logger/CLog.h"
#include "interprocess/src/IPCErrorCode.h"
#include "interprocess/src/mac/IPCClient_mac.h"
#include "platform/privileges/Privileges.h"
#include "platform/system/SystemCommands.h"

#include <chrono>
#include <thread>

namespace Norvale::UpdateManager
{
namespace
{
const std::string kHelperName = "UpdaterHelper";
const std::string kHelperLabelPrefix = "com.Norvale.";
const std::string kBlessRight = "com.apple.ServiceManagement.blesshelper";
const std::string kClientName = "updater";
const std::string kRunPrefix = "run ";
const std::string kHelperOk = "ok";
constexpr int kMaxAttempts = 5;
constexpr auto kPauseAfterRequest = std::chrono::milliseconds(100);
} // namespace

bool Installer::OpenInstaller(const std::string& target, bool silent)
{
    CSingleton<CLog>::getInstance()->buildLog("install", kLogInfo, "Open", silent ? " silent" : "", " installer ",
                                              target);
    if (silent)
        return ExecuteWithPriviledges(Platform::System::InstallPackageCommand(target));

    // The user's cancel in the opened application cannot be seen, but an open
    // command that failed (nothing to open, no opener) is no install.
    return Platform::System::RunCommandLine(Platform::System::OpenForUserCommand(target)) == 0;
}

bool Installer::ExecuteWithPriviledges(const std::string& commandLine)
{
    if (!Platform::Privileges::BlessHelper(kBlessRight, kHelperLabelPrefix + kHelperName))
        return false;

    IPC::IPCClient client(kClientName, kHelperName, 0, true);
    IPC::IPCErrorCode code(IPC::kUnknownError, "");
    std::string reply;
    for (int attempt = 0; attempt < kMaxAttempts && code; ++attempt)
    {
        code = client.SyncSendWithReply(kRunPrefix + commandLine, reply);
        std::this_thread::sleep_for(kPauseAfterRequest);
    }
    return !code && reply == kHelperOk;
}
} // namespace Norvale::UpdateManager
