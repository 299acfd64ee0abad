#pragma once

#include <functional>
#include <string>

#include <juce_gui_basics/juce_gui_basics.h>

namespace Norvale::Updater {

// The framework's progress bar, drawn from the value it is told rather than
// from the value it is bound to. The framework's own polls that value every
// 30 ms and repaints an unknown (negative) or finished value on every poll;
// this one has no timer and is drawn again only when what it shows, the
// filled width or the text, changes. The text is the framework's default:
// the value as a rounded percentage while it lies between 0 and 1.
class UpdaterProgressBar : public juce::ProgressBar
{
public:
    explicit UpdaterProgressBar(double& value);

    void Show(double value);
    double GetShown() const { return mShown; }

    void paint(juce::Graphics& g) override;
    void visibilityChanged() override;

private:
    struct Look
    {
        int fill = -1;
        juce::String text;
        bool operator==(const Look& other) const { return fill == other.fill && text == other.text; }
    };
    Look LookOf(double value) const;

    double mShown;
    Look mDrawn;
};

// The window's content: one message line, a progress bar, and the two
// manual-install buttons that take the bar's place after a failed install.
class UpdaterPanel : public juce::Component, public juce::Button::Listener
{
public:
    static const int sProgressBarHeight;

    UpdaterPanel(const juce::String& name, std::function<void()> onLaunchInstaller, std::function<void()> onQuit);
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
    UpdaterProgressBar& GetProgressBar() { return mProgressBar; }
    juce::TextButton& GetLaunchInstallerButton() { return mLaunchInstallerButton; }
    juce::TextButton& GetQuitButton() { return mQuitButton; }

private:
    double mProgress = 0.0;
    // The message last set, to tell an unchanged one without asking the label.
    std::string mMessageText;
    juce::Label mMessage;
    UpdaterProgressBar mProgressBar;
    juce::TextButton mLaunchInstallerButton;
    juce::TextButton mQuitButton;
    std::function<void()> mOnLaunchInstaller;
    std::function<void()> mOnQuit;

    JUCE_DECLARE_NON_COPYABLE(UpdaterPanel)
};

} // namespace Norvale::Updater
