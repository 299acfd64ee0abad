/*
 * Runs tasks on one worker thread. createActive starts Run on the new object, and Send pushes
 * tasks into the shared queue. The destructor queues a last task that sets mDone, so the loop ends
 * only after every earlier task has run.
 */
#include "updatemanager/src/resources/Active.h"

#include "basictools/logger/CLog.h"

namespace Norvale {
namespace UpdateManager {

ActiveDownloader::ActiveDownloader(const std::string& name) : mName(name), mDone(false) {}

ActiveDownloader::~ActiveDownloader() noexcept
{
    // Shutdown goes through the queue: everything sent before still runs, in order.
    Send([this] { DoDone(); });
    if (mThread.joinable())
        mThread.join();
}

std::unique_ptr<ActiveDownloader> ActiveDownloader::createActive(const std::string& name)
{
    std::unique_ptr<ActiveDownloader> active(new ActiveDownloader(name));
    // The thread gets the raw object pointer. Returning the unique_ptr moves only the pointer, so
    // the object the worker uses stays at the same address.
    active->mThread = std::thread(&ActiveDownloader::Run, active.get());
    return active;
}

void ActiveDownloader::Send(std::function<void()> task)
{
    mQueue.Push(std::move(task));
}

void ActiveDownloader::Run()
{
    CSingleton<CLog>::getInstance()->buildLog("download", kLogDebug, "ActiveDownloader Start Thread", mName);
    while (!mDone)
    {
        std::function<void()> task;
        mQueue.WaitAndPop(task);
        // An empty function is skipped because calling it would throw std::bad_function_call.
        if (task)
            task();
    }
    CSingleton<CLog>::getInstance()->buildLog("download", kLogDebug, "ActiveDownloader Exit Thread", mName);
}

void ActiveDownloader::DoDone()
{
    // Runs on the worker as a queued task, so the loop's next check of mDone sees it without a
    // lock.
    mDone = true;
}

} // namespace UpdateManager
} // namespace Norvale
