#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

namespace Norvale {
namespace UpdateManager {

// First-in first-out queue shared between threads; a consumer can block on it.
template <class T>
class SharedQueue
{
public:
    void Push(T value)
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mItems.push_back(std::move(value));
        }
        mCondition.notify_one();
    }

    // Blocks without limit until an element is there.
    void WaitAndPop(T& value)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mCondition.wait(lock, [this] { return !mItems.empty(); });
        value = mItems.front();
        mItems.pop_front();
    }

    bool Empty()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mItems.empty();
    }

    // Drops the front element, if any.
    void Pop()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mItems.empty())
            mItems.pop_front();
    }

private:
    std::deque<T> mItems;
    std::mutex mMutex;
    std::condition_variable mCondition;
};

} // namespace UpdateManager
} // namespace Norvale
