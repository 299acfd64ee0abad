// The reference of bench/idle.sh: a bare framework window of the updater's
// size with a 50 ms timer that does nothing, what any program built this way
// costs while it waits. With --limit-refresh the windows' refresh timers are
// lowered as the updater lowers them, which leaves the cost of the timer alone;
// with --no-timer too, what remains is the cost of the window itself.
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

#include "updatemanager/src/updater/RefreshPacing.h"

namespace {

class IdleWindow : public juce::DocumentWindow, private juce::Timer
{
public:
    explicit IdleWindow(bool withTimer)
        : juce::DocumentWindow("Idle reference", juce::Colours::lightgrey, juce::DocumentWindow::closeButton)
    {
        setUsingNativeTitleBar(true);
        centreWithSize(300, 100);
        setVisible(true);
        if (withTimer)
            startTimer(50);
    }
    void closeButtonPressed() override { juce::JUCEApplicationBase::quit(); }

private:
    void timerCallback() override {}
};

class IdleReference : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override { return "bench_idle_window"; }
    const juce::String getApplicationVersion() override { return "1"; }
    bool moreThanOneInstanceAllowed() override { return true; }
    void initialise(const juce::String&) override
    {
        const juce::StringArray arguments = getCommandLineParameterArray();
        if (arguments.contains("--limit-refresh"))
            Norvale::Updater::LimitRefreshWakeups();
        mWindow = std::make_unique<IdleWindow>(!arguments.contains("--no-timer"));
    }
    void shutdown() override { mWindow.reset(); }

private:
    std::unique_ptr<IdleWindow> mWindow;
};

} // namespace

START_JUCE_APPLICATION(IdleReference)
