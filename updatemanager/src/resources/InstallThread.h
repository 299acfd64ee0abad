#pragma once

#include "basictools/CSingleton.h"

#include <atomic>
#include <thread>

#include <boost/lockfree/spsc_queue.hpp>

namespace Norvale::UpdateManager {
class Installer;

// The one worker that runs install procedures, one record at a time, in the
// order they were queued.
//
// Threads: the GUI thread is the only producer of mInstallQueue and the only
// consumer of mOutputQueue (ScheduleInstall, HasOutputCommand,
// PopOutputCommand); the worker is the other end of both. mExit is written by
// whichever thread stops the worker and read by the worker.
class InstallThread : public CSingleton<InstallThread>
{
public:
    InstallThread();
    virtual ~InstallThread();

    InstallThread(const InstallThread&) = delete;
    InstallThread& operator=(const InstallThread&) = delete;

    // Queues a record; a null pointer is ignored, and a record is dropped when
    // 32 are already waiting.
    void ScheduleInstall(Installer* installer);
    bool HasOutputCommand();
    // The oldest finished record, or null when there is none.
    Installer* PopOutputCommand();
    // Stops the worker once every queued record has been installed, and waits.
    void ExitAndJoin();
    // The worker loop.
    void Run();

private:
    std::thread mThread;
    std::atomic<bool> mExit{false};
    boost::lockfree::spsc_queue<Installer*, boost::lockfree::capacity<32>> mInstallQueue;
    boost::lockfree::spsc_queue<Installer*, boost::lockfree::capacity<32>> mOutputQueue;
};
} // namespace Norvale::UpdateManager
