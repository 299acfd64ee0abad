#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <string>
#include <vector>

#include "updatemanager/src/updater/UpdaterWindow.h"
#include "updatemanager/src/updater/lookandfeel/UpdaterLookAndFeel.h"

namespace Norvale {
namespace Updater {

class JUCEUpdaterApplication : public juce::JUCEApplication
{
public:
    JUCEUpdaterApplication() = default;
    ~JUCEUpdaterApplication() override;

    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;
    bool moreThanOneInstanceAllowed() override;
    void initialise(const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted(const juce::String& commandLine) override;

    // Read by main once the message loop has ended.
    static bool sShouldRelaunch;
    static std::vector<std::string> sRelaunchCommandLine;
    // Why the window ended the run without a relaunch ("" when it did not say).
    static std::string sEndReason;

private:
    std::string mSku;
    std::string mServer;
    // Declared in this order so that the look-and-feel goes first, then the
    // window (already gone after a normal shutdown).
    std::unique_ptr<UpdaterWindow> mWindow;
    std::unique_ptr<UpdaterLookAndFeel> mLookAndFeel;
};

} // namespace Updater

juce::JUCEApplicationBase* juce_CreateApplication();

} // namespace Norvale
