#pragma once

#include "updatemanager/src/resources/SharedQueue.h"

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace Norvale {
namespace UpdateManager {

// An active object: one worker thread running the tasks sent to it, one at a time,
// in the order they were sent. Destruction runs every task already queued, then
// joins the worker.
class ActiveDownloader
{
public:
    explicit ActiveDownloader(const std::string& name);
    virtual ~ActiveDownloader() noexcept;

    ActiveDownloader(const ActiveDownloader&) = delete;
    ActiveDownloader& operator=(const ActiveDownloader&) = delete;
    ActiveDownloader(ActiveDownloader&&) = delete;
    ActiveDownloader& operator=(ActiveDownloader&&) = delete;

    // The only way to make one: builds it and starts its worker thread.
    // Throws std::system_error when the thread cannot be started.
    static std::unique_ptr<ActiveDownloader> createActive(const std::string& name);

    // Queues a task; returns at once. Callable from any thread. A task must not throw.
    void Send(std::function<void()> task);

private:
    void Run();
    void DoDone();

    std::string mName;
    SharedQueue<std::function<void()>> mQueue;
    std::thread mThread;
    bool mDone; // only touched on the worker thread
};

} // namespace UpdateManager
} // namespace Norvale
