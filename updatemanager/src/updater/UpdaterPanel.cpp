/*
 * Lays out and updates the updater's content: a centred message over a progress bar, with two
 * hidden buttons that take the bar's place in manual-install mode. SetMessage and SetProgress drop
 * unchanged values, and the bar repaints only when its filled width or percentage text changes, so
 * values can be pushed on every timer tick at little cost. Button clicks go to the callbacks given
 * at construction, and an empty callback makes a click do nothing.
 */
#include "updatemanager/src/updater/UpdaterPanel.h"

#include <algorithm>
#include <utility>

#include "updatemanager/src/updater/lookandfeel/UpdaterLookAndFeel.h"

namespace Norvale::Updater {

const int UpdaterPanel::sProgressBarHeight = 30;

UpdaterProgressBar::UpdaterProgressBar(double& value) : juce::ProgressBar(value), mShown(value) {}

UpdaterProgressBar::Look UpdaterProgressBar::LookOf(double value) const
{
    Look look;
    // Only values from 0 to 1 get text: 0.456 gives "46%", while -1 for unknown work gives no text
    // and a fill of 0.
    look.fill = UpdaterLookAndFeel::FilledWidth(getWidth(), value);
    if (value >= 0.0 && value <= 1.0)
        look.text << juce::roundToInt(value * 100.0) << '%';
    return look;
}

void UpdaterProgressBar::Show(double value)
{
    mShown = value;
    // Compared with what paint last drew rather than with the previous value: on a 280-pixel bar,
    // going from 0.501 to 0.502 keeps a fill of 140 and the text "50%", so nothing is repainted.
    if (!(LookOf(value) == mDrawn))
        repaint();
}

void UpdaterProgressBar::paint(juce::Graphics& g)
{
    // Recorded at paint time, so Show always compares against what is really on screen.
    mDrawn = LookOf(mShown);
    getLookAndFeel().drawProgressBar(g, *this, getWidth(), getHeight(), mShown, mDrawn.text);
}

void UpdaterProgressBar::visibilityChanged()
{
    // Deliberately not the framework's: that starts its polling timer.
}

UpdaterPanel::UpdaterPanel(const juce::String& name, std::function<void()> onLaunchInstaller,
                           std::function<void()> onQuit)
    : juce::Component(name)
    , mMessage("message", juce::String())
    , mProgressBar(mProgress)
    , mLaunchInstallerButton("Launch Installer")
    , mQuitButton("Quit")
    , mOnLaunchInstaller(std::move(onLaunchInstaller))
    , mOnQuit(std::move(onQuit))
{
    mMessage.setJustificationType(juce::Justification::centred);
    addAndMakeVisible(mMessage);
    addAndMakeVisible(mProgressBar);

    // Both buttons start hidden until ShowManualInstall swaps them in for the bar.
    addChildComponent(mLaunchInstallerButton);
    addChildComponent(mQuitButton);
    mLaunchInstallerButton.addListener(this);
    mQuitButton.addListener(this);
}

UpdaterPanel::~UpdaterPanel()
{
    mLaunchInstallerButton.removeListener(this);
    mQuitButton.removeListener(this);
}

void UpdaterPanel::SetMessage(const std::string& message)
{
    if (message == mMessageText)
        return;
    mMessageText = message;
    mMessage.setText(juce::String::fromUTF8(message.c_str(), static_cast<int>(message.size())),
                     juce::sendNotificationAsync);
}

void UpdaterPanel::SetProgress(double value)
{
    if (value == mProgress)
        return;
    mProgress = value;
    mProgressBar.Show(value);
}

void UpdaterPanel::ShowManualInstall(bool show)
{
    mProgressBar.setVisible(!show);
    mLaunchInstallerButton.setVisible(show);
    mQuitButton.setVisible(show);
}

void UpdaterPanel::SetLaunchInstallerEnabled(bool enabled)
{
    mLaunchInstallerButton.setEnabled(enabled);
}

void UpdaterPanel::resized()
{
    const int w = getWidth();
    const int h = getHeight();

    mMessage.setBounds(0, 0, w, h / 2);

    // The bar is at most 30 pixels tall, with its bottom at three quarters of the height: in a 300
    // by 100 panel it is 280 wide and runs from y 45 to 75.
    const int barHeight = std::min(h / 2, sProgressBarHeight);
    const int baseLine = (3 * h) / 4;
    mProgressBar.setBounds(10, baseLine - barHeight, w - 20, barHeight);

    // Each button is 110 by 24, centred on the quarter and three-quarter points and sharing the
    // bar's bottom line: at width 300 they start at x 20 and 170.
    mLaunchInstallerButton.setBounds(w / 4 - 55, baseLine - 24, 110, 24);
    mQuitButton.setBounds((3 * w) / 4 - 55, baseLine - 24, 110, 24);
}

void UpdaterPanel::buttonClicked(juce::Button* button)
{
    if (button == &mLaunchInstallerButton)
    {
        if (mOnLaunchInstaller)
            mOnLaunchInstaller();
    }
    else if (button == &mQuitButton)
    {
        if (mOnQuit)
            mOnQuit();
    }
}

} // namespace Norvale::Updater
