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
                      public IEventListener<UpdateManager::InstallFinishedEvent>,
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
    // status 1, after saying why on standard error, when there is nothing
    // usable to download.
    virtual void Init();
    virtual void Terminate();
    void notify(const UpdateManager::ProductChangedEvent& event) override;
    // The install thread has handed the product's installer record back.
    void notify(const UpdateManager::InstallFinishedEvent& event) override;
    void timerCallback() override;

    // The panel's "Launch Installer": starts the manual install, only after a
    // failed install and never while one runs.
    void LaunchManualInstall();

    bool ShouldRelaunch() const { return mShouldRelaunch; }
    // Why the run ends without a relaunch, in plain words; "" while nothing says so.
    const std::string& EndReason() const { return mEndReason; }
    // Read access for tests: what the window shows, whether the run is over,
    // and the engine it drives.
    UpdaterPanel& GetPanel() { return mPanel; }
    bool ShouldClose() const { return mShouldClose; }
    UpdateManager::UpdateManager& GetUpdateManager() { return mUpdateManager; }

private:
    // After a failed install, with none running: only the user can move on.
    bool IsWaitingForUser() const { return mInstallFailed && !mInstallRunning; }
    void ShowInstallFailed();
    void ShowUpdateFailed(const std::string& reason);
    void ReportMissingProduct();
    // Why Init refuses the product with this status.
    std::string StartRefusal(UpdateManager::UpdateStatus status) const;
    // Why the download ended without a verified file, after `attempts` tries.
    std::string DownloadFailure(const UpdateManager::ProductModel& product, int attempts) const;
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
    // An install was requested and its record is not back from the install thread.
    bool mInstallRunning = false;
    // The last install failed: the manual install is offered.
    bool mInstallFailed = false;
    std::string mEndReason;

    JUCE_DECLARE_NON_COPYABLE(UpdaterWindow)
};

} // namespace Norvale::Updater
