#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <string>
#include <vector>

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

private:
    std::string mSku;
    std::string mServer;
};

} // namespace Updater

juce::JUCEApplicationBase* juce_CreateApplication();

} // namespace Norvale
