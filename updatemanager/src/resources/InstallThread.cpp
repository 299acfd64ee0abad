/*
 * Runs queued Installer records on one worker thread that the constructor starts. ScheduleInstall
 * pushes onto mInstallQueue; Run pops each record, installs it and pushes it onto mOutputQueue,
 * where PopOutputCommand hands it back. Stopping sets mExit and joins, and the worker quits only
 * once the install queue is empty.
 */
#include "updatemanager/src/resources/InstallThread.h"

#include "basictools/logger/CLog.h"
#include "updatemanager/src/resources/Installer.h"

#include <chrono>

namespace Norvale::UpdateManager {
InstallThread::InstallThread()
{
    mThread = std::thread(&InstallThread::Run, this);
}

InstallThread::~InstallThread()
{
    mExit.exchange(true);
    if (mThread.joinable())
        mThread.join();
}

void InstallThread::ScheduleInstall(Installer* installer)
{
    if (installer == nullptr)
        return;
    // The push result is ignored, so a record offered to a full queue is lost without notice.
    mInstallQueue.push(installer);
}

bool InstallThread::HasOutputCommand()
{
    return mOutputQueue.read_available() > 0;
}

Installer* InstallThread::PopOutputCommand()
{
    Installer* installer = nullptr;
    if (!mOutputQueue.pop(installer))
        return nullptr;
    return installer;
}

void InstallThread::ExitAndJoin()
{
    // The join waits for every queued record to be installed, since the worker checks mExit only
    // when the queue is empty.
    mExit.exchange(true);
    if (mThread.joinable())
        mThread.join();
}

void InstallThread::Run()
{
    CSingleton<CLog>::getInstance()->buildLog("install", kLogInfo, "Start install thread");
    // The stop request is honoured only while nothing is queued, so every
    // record queued before it is still installed, also one that arrived
    // while the worker slept.
    if (mExit && mInstallQueue.read_available() == 0)
        return;
    for (;;)
    {
        if (mInstallQueue.read_available() == 0)
        {
            // Polling: a new record or a stop request can wait up to 500 ms to be seen.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            if (mExit && mInstallQueue.read_available() == 0)
                return;
            continue;
        }
        Installer* installer = nullptr;
        if (!mInstallQueue.pop(installer) || installer == nullptr)
            continue;
        installer->Run();
        mOutputQueue.push(installer);
    }
}
} // namespace Norvale::UpdateManager
