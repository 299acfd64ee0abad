#include "updatemanager/src/updater/UpdaterPanel.h"

#include <algorithm>
#include <utility>

namespace Norvale::Updater {

const int UpdaterPanel::sProgressBarHeight = 30;

UpdaterPanel::UpdaterPanel(const juce::String& name,
                           std::function<void()> onLaunchInstaller,
                           std::function<void()> onQuit)
    : juce::Component(name),
      mMessage("message", juce::String()),
      mProgressBar(mProgress),
      mLaunchInstallerButton("Launch Installer"),
      mQuitButton("Quit"),
      mOnLaunchInstaller(std::move(onLaunchInstaller)),
      mOnQuit(std::move(onQuit))
{
    mMessage.setJustificationType(juce::Justification::centred);
    addAndMakeVisible(mMessage);
    addAndMakeVisible(mProgressBar);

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
    mMessage.setText(juce::String::fromUTF8(message.c_str(), static_cast<int>(message.size())),
                     juce::sendNotificationAsync);
}

void UpdaterPanel::SetProgress(double value)
{
    mProgress = value;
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

    const int barHeight = std::min(h / 2, sProgressBarHeight);
    const int baseLine = (3 * h) / 4;
    mProgressBar.setBounds(10, baseLine - barHeight, w - 20, barHeight);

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
