#pragma once

#include <chrono>
#include <functional>

#include <juce_gui_basics/juce_gui_basics.h>

#include "updatemanager/src/updater/lookandfeel/UpdaterLookAndFeel.h"

namespace Norvale::Updater::TestSupport {

// Runs the JUCE message loop until `done` holds or `limit` has passed;
// returns whether it held. Waiting on a condition, never for a fixed time.
inline bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10))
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

// The program's look-and-feel, counting what it is asked to draw.
class CountingLookAndFeel : public UpdaterLookAndFeel
{
public:
    void drawProgressBar(juce::Graphics& g, juce::ProgressBar& bar, int width, int height, double progress,
                         const juce::String& text) override
    {
        ++bars;
        lastText = text;
        UpdaterLookAndFeel::drawProgressBar(g, bar, width, height, progress, text);
    }
    void drawLabel(juce::Graphics& g, juce::Label& label) override
    {
        ++labels;
        UpdaterLookAndFeel::drawLabel(g, label);
    }
    void drawButtonBackground(juce::Graphics& g, juce::Button& button, const juce::Colour& colour, bool over,
                              bool down) override
    {
        ++buttons;
        UpdaterLookAndFeel::drawButtonBackground(g, button, colour, over, down);
    }
    int Drawn() const { return bars + labels + buttons; }
    void Reset()
    {
        bars = 0;
        labels = 0;
        buttons = 0;
    }

    int bars = 0;
    int labels = 0;
    int buttons = 0;
    juce::String lastText;
};

// Runs the message loop until 100 ms pass without `lookAndFeel` drawing
// anything (at most 2 s): the framework may draw one change more than once.
inline void SettleDrawing(const CountingLookAndFeel& lookAndFeel)
{
    for (int round = 0; round < 20; ++round)
    {
        const int before = lookAndFeel.Drawn();
        juce::MessageManager::getInstance()->runDispatchLoopUntil(100);
        if (lookAndFeel.Drawn() == before)
            return;
    }
}

} // namespace Norvale::Updater::TestSupport
