#pragma once

#include <chrono>
#include <functional>

#include <juce_gui_basics/juce_gui_basics.h>

namespace Norvale::Updater::TestSupport {

// Runs the JUCE message loop until `done` holds or `limit` has passed;
// returns whether it held. Waiting on a condition, never for a fixed time.
inline bool PumpUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil(5);
    }
    return true;
}

// Lets every message already posted be delivered.
inline void DrainMessages()
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil(20);
}

} // namespace Norvale::Updater::TestSupport
