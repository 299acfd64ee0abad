#pragma once

#include <string>

#include <juce_gui_basics/juce_gui_basics.h>

#include "basictools/eventsystem.h"
#include "updatemanager/src/UpdateManager.h"
#include "updatemanager/src/UpdateManagerEvent.h"
#include "updatemanager/src/UpdateStatus.h"
#include "updatemanager/src/updater/UpdaterPanel.h"

namespace Norvale::Updater {

// The program's window and main loop. It owns the engine for the one product
// named on the command line and drives it from a 50 ms timer; everything here
// (timer, engine events, buttons) runs on the GUI thread. The download job's
// progress and the installer's status and progress are written by other
// threads and only read here, through their atomics.
class UpdaterWindow : public juce::DocumentWindow,
                      public IEventListener<UpdateManager::ProductChangedEvent>,
                      public juce::Timer
{
public:
    // A plain document window that only hides when closed.
    class SecondaryWindow : public juce::DocumentWindow
    {
    public:
        explicit SecondaryWindow(const std::string& title);
        void closeButtonPressed() override;
    };

    UpdaterWindow(const std::string& sku, const std::string& server);
    ~UpdaterWindow() override;

    void closeButtonPressed() override;
    // Registers the product and starts its download; ends the process with
    // status 1 when there is nothing usable to download.
    virtual void Init();
    virtual void Terminate();
    void notify(const UpdateManager::ProductChangedEvent& event) override;
    void timerCallback() override;

    // The panel's "Launch Installer".
    void LaunchManualInstall();

    bool ShouldRelaunch() const { return mShouldRelaunch; }
    // Read access for tests: what the window shows and whether the run is over.
    UpdaterPanel& GetPanel() { return mPanel; }
    bool ShouldClose() const { return mShouldClose; }

private:
    void ShowInstallFailed();
    void ReportMissingProduct();
    // Once the automatic install was asked for, a status with nothing running
    // behind it would leave the window waiting for ever.
    bool IsStalledAfterInstallRequest(UpdateManager::UpdateStatus status) const;

    UpdaterPanel mPanel;
    SecondaryWindow mLogWindow;
    UpdateManager::UpdateManager mUpdateManager;
    bool mShouldClose = false;
    UpdateManager::ProductKey mProductKey;
    bool mShouldRelaunch = false;
    bool mInstallLaunched = false;
    int mPauseRetries = 0;

    JUCE_DECLARE_NON_COPYABLE(UpdaterWindow)
};

} // namespace Norvale::Updater
