#pragma once

#include <chrono>
#include <functional>
#include <future>

namespace Norvale {
namespace Test {

// Holds a worker thread (anything with Send(std::function<void()>), such as a
// download job's ActiveDownloader) in a task of its own until released, so
// that what is sent after it is queued but has not begun. Released at the
// latest by the destructor.
class HeldWorker
{
public:
    template <class Worker>
    explicit HeldWorker(Worker& worker)
    {
        std::shared_future<void> released = mRelease.get_future().share();
        worker.Send([this, released] {
            mEntered.set_value();
            released.wait();
        });
    }
    ~HeldWorker() { Release(); }

    HeldWorker(const HeldWorker&) = delete;
    HeldWorker& operator=(const HeldWorker&) = delete;

    // Whether the worker reached the holding task within the bound.
    bool WaitUntilHeld(std::chrono::seconds bound = std::chrono::seconds(30))
    {
        return mEntered.get_future().wait_for(bound) == std::future_status::ready;
    }

    void Release()
    {
        if (!mReleased)
            mRelease.set_value();
        mReleased = true;
    }

private:
    std::promise<void> mRelease;
    std::promise<void> mEntered;
    bool mReleased = false;
};

} // namespace Test
} // namespace Norvale
