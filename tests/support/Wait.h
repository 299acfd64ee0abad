#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace Norvale {
namespace Test {

// Waits until condition() holds or the bound passes; returns the last answer.
// Polls briefly: for conditions that have nothing to block on (a child process's
// port, an atomic status set by another thread).
inline bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds bound = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace Test
} // namespace Norvale
