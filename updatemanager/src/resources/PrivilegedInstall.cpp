// Installing the package: silently through the privileged helper tool, or by
// opening it for the user.
#include "updatemanager/src/resources/Installer.h"

#include "basictools/logger/CLog.h"
#include "interprocess/src/IPCCommon.h"
#include "interprocess/src/IPCErrorCode.h"
#include "interprocess/src/mac/IPCClient_mac.h"
#include "platform/privileges/Privileges.h"
#include "platform/system/SystemCommands.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

namespace Norvale::UpdateManager {
namespace {
const std::string kHelperName = "UpdaterHelper";
const std::string kBlessRight = "com.apple.ServiceManagement.blesshelper";
const std::string kClientName = "updater";
const std::string kSignatureSuffix = ".sig";
constexpr int kMaxAttempts = 5;
constexpr auto kPauseAfterRequest = std::chrono::milliseconds(100);

// A file opened for handing over; closed with this object.
class OpenFile
{
public:
    explicit OpenFile(const std::string& path)
        : mFd(path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC))
    {
    }
    ~OpenFile()
    {
        if (mFd >= 0)
            ::close(mFd);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int Fd() const { return mFd; }

private:
    int mFd;
};
} // namespace

bool Installer::OpenInstaller(const std::string& target, bool silent)
{
    CSingleton<CLog>::getInstance()->buildLog("install", kLogInfo, "Open", silent ? " silent" : "", " installer ",
                                              target);
    if (silent)
        return ExecuteWithPriviledges(Platform::System::InstallPackageCommand(target), target);

    // The user's cancel in the opened application cannot be seen, but an open
    // command that failed (nothing to open, no opener) is no install.
    return Platform::System::RunCommandLine(Platform::System::OpenForUserCommand(target)) == 0;
}

bool Installer::ExecuteWithPriviledges(const std::string& commandLine)
{
    return ExecuteWithPriviledges(commandLine, std::string());
}

bool Installer::ExecuteWithPriviledges(const std::string& commandLine, const std::string& package)
{
    if (!Platform::Privileges::BlessHelper(kBlessRight, IPC::kMacDomainName + kHelperName))
        return false;

    // Whatever cannot be opened is simply not handed over: the helper then says why it refuses.
    const OpenFile packageFile(package);
    const OpenFile signatureFile(package.empty() ? std::string() : package + kSignatureSuffix);
    std::vector<IPC::IPCClient::Attachment> attachments;
    if (packageFile.Fd() >= 0)
        attachments.emplace_back(IPC::kPropertyPackage, packageFile.Fd());
    if (signatureFile.Fd() >= 0)
        attachments.emplace_back(IPC::kPropertySignature, signatureFile.Fd());

    IPC::IPCClient client(kClientName, kHelperName, 0, true);
    IPC::IPCErrorCode code(IPC::kUnknownError, "");
    std::string reply;
    for (int attempt = 0; attempt < kMaxAttempts && code; ++attempt)
    {
        code = client.SyncSendWithReply(IPC::kRunPrefix + commandLine, attachments, reply);
        std::this_thread::sleep_for(kPauseAfterRequest);
    }
    return !code && reply == IPC::kOk;
}
} // namespace Norvale::UpdateManager
