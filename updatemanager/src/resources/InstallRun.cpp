// The install procedure of one record and its hand-over to the install thread.
#include "updatemanager/src/resources/Installer.h"

#include "basictools/logger/CLog.h"
#include "platform/system/SystemCommands.h"
#include "updatemanager/src/resources/InstallThread.h"

#include <exception>

#include <boost/filesystem/operations.hpp>

namespace fs = boost::filesystem;

namespace Norvale::UpdateManager {
namespace {
CLog* Log()
{
    return CSingleton<CLog>::getInstance();
}

// Best effort after a failed run: a mount left behind would push every later
// install to the next free mount point.
void DetachAfterFailure(bool mounted, const fs::path& mountPoint)
{
    if (!mounted)
        return;
    boost::system::error_code error;
    if (fs::exists(mountPoint, error))
        Installer::UnmountVolume(mountPoint);
}
} // namespace

void Installer::StartInstall()
{
    CSingleton<InstallThread>::getInstance()->ScheduleInstall(this);
}

void Installer::ExitInstall()
{
    CSingleton<InstallThread>::getInstance()->ExitAndJoin();
}

void Installer::HoldFailure(bool hold)
{
    mHoldFailure = hold;
    mFailureHeld = false;
}

bool Installer::TakeHeldFailure()
{
    return mFailureHeld.exchange(false);
}

void Installer::SetFailed()
{
    if (mHoldFailure)
        mFailureHeld = true;
    else
        mStatus = kError;
}

void Installer::Run()
{
    const fs::path file = mFile;
    Log()->buildLog("install", kLogInfo, "Run ", file.string());
    mProgress = -1.0;

    bool mounted = false;
    bool decided = false;
    fs::path mountPoint;
    try
    {
        if (!fs::exists(file))
        {
            Log()->buildLog("install", kLogError, file, " does not exist");
            mStatus = kUpdateNeeded;
            return;
        }

        fs::path target = file;
        if (file.extension().string() == ".dmg")
        {
            mountPoint = FindAvailableVolume(Platform::System::MountBase());
            mounted = MountVolume(file, mountPoint);
            if (mounted)
                target = FindFileWithExtension(mountPoint, "pkg");
            else
                Log()->buildLog("install", kLogInfo, mountPoint,
                                " has not been mounted. Opening the dmg so that the user can install anyway.");
        }

        if (!target.empty() && fs::exists(target) && OpenInstaller(target.string(), mSilent))
        {
            mStatus = kInstallComplete;
        }
        else
        {
            Log()->buildLog("install", kLogError, "Error during install of ", file.string());
            SetFailed();
        }
        decided = true;

        if (mounted && fs::exists(mountPoint))
            UnmountVolume(mountPoint);
    }
    catch (const fs::filesystem_error& error)
    {
        // A run must end with an outcome: left at "install in progress" the
        // window would wait for ever instead of offering the manual install.
        // An outcome already reached stands; only the detach went wrong.
        Log()->buildLog("install", kLogError, "Failed to run installer: ", error.what());
        if (!decided)
            SetFailed();
        DetachAfterFailure(mounted, mountPoint);
    }
    catch (const std::exception& error)
    {
        // Nothing else may escape onto the worker thread, where it would end the process.
        Log()->buildLog("install", kLogError, "Failed to run installer: ", error.what());
        if (!decided)
            SetFailed();
        DetachAfterFailure(mounted, mountPoint);
    }
}
} // namespace Norvale::UpdateManager
