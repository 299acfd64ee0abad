#pragma once

#include <functional>
#include <string>

#include <juce_gui_basics/juce_gui_basics.h>

namespace Norvale::Updater {

// The window's content: one message line, a progress bar, and the two
// manual-install buttons that take the bar's place after a failed install.
class UpdaterPanel : public juce::Component, public juce::Button::Listener
{
public:
    static const int sProgressBarHeight;

    UpdaterPanel(const juce::String& name,
                 std::function<void()> onLaunchInstaller,
                 std::function<void()> onQuit);
    ~UpdaterPanel() override;

    void SetMessage(const std::string& message);
    void SetProgress(double value);
    void ShowManualInstall(bool show);
    // Whether "Launch Installer" can be clicked (it cannot while an install runs).
    void SetLaunchInstallerEnabled(bool enabled);

    void resized() override;
    void buttonClicked(juce::Button* button) override;

    // Read access for the window and for tests; the panel stays the only writer.
    double GetProgress() const { return mProgress; }
    juce::Label& GetMessageLabel() { return mMessage; }
    juce::ProgressBar& GetProgressBar() { return mProgressBar; }
    juce::TextButton& GetLaunchInstallerButton() { return mLaunchInstallerButton; }
    juce::TextButton& GetQuitButton() { return mQuitButton; }

private:
    double mProgress = 0.0;
    juce::Label mMessage;
    juce::ProgressBar mProgressBar;
    juce::TextButton mLaunchInstallerButton;
    juce::TextButton mQuitButton;
    std::function<void()> mOnLaunchInstaller;
    std::function<void()> mOnQuit;

    JUCE_DECLARE_NON_COPYABLE(UpdaterPanel)
};

} // namespace Norvale::Updater
