#include "updatemanager/src/updater/UpdaterWindow.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "basictools/server.h"

namespace Norvale::Updater {

using namespace Norvale::UpdateManager;

namespace {

const char* const kDownloading = "Downloading latest version...";
const char* const kInstalling = "Install in progress...";
const char* const kUpdateFailed = "Update failed.";
const char* const kInstallFailed = "Install failed.";

// Pause notifications resumed before the run is given up.
const int kMaxPauseRetries = 5;

} // namespace

UpdaterWindow::SecondaryWindow::SecondaryWindow(const std::string& title)
    : juce::DocumentWindow(juce::String::fromUTF8(title.c_str()), juce::Colours::white,
                           juce::DocumentWindow::allButtons, true)
{
}

void UpdaterWindow::SecondaryWindow::closeButtonPressed()
{
    setVisible(false);
}

UpdaterWindow::UpdaterWindow(const std::string& sku, const std::string& server)
    : juce::DocumentWindow("Auto Update", juce::Colours::lightgrey, juce::DocumentWindow::closeButton, true),
      mPanel("main", [this] { LaunchManualInstall(); }, [this] { closeButtonPressed(); }),
      mLogWindow("Log window"),
      mUpdateManager("", server.empty() ? kProdServer : server, UpdateManager::UpdateManager::kNativePlatform),
      mProductKey(sku, ProductType::kSoft)
{
}

UpdaterWindow::~UpdaterWindow()
{
    stopTimer();
    mUpdateManager.RemoveListener(static_cast<IEventListener<ProductChangedEvent>*>(this));
    // The panel is a member: detach it before it goes, so the window never
    // refers to (or deletes) it.
    clearContentComponent();
}

void UpdaterWindow::closeButtonPressed()
{
    juce::JUCEApplicationBase::quit();
}

void UpdaterWindow::Init()
{
    mPanel.setBounds(0, 0, 300, 100);
    mPauseRetries = 0;

    mUpdateManager.AddProduct(mProductKey, "0.0");
    mUpdateManager.AddListener(static_cast<IEventListener<ProductChangedEvent>*>(this));

    try
    {
        const UpdateStatus status = mUpdateManager.GetProduct(mProductKey).installer.GetStatus();
        if (status == kUnknown || status == kOsNotSupported || status == kError)
            std::exit(1);
        if (!mUpdateManager.LaunchDownload(mProductKey, true))
            std::exit(1);
    }
    catch (const std::out_of_range&)
    {
        std::exit(1);
    }

    mPanel.SetMessage(kDownloading);

    setUsingNativeTitleBar(true);
    centreWithSize(getWidth(), getHeight());
    setVisible(true);
    setContentNonOwned(&mPanel, true);
    toFront(true);
    setAlwaysOnTop(true);

    startTimer(50);
}

void UpdaterWindow::Terminate()
{
    stopTimer();
    mUpdateManager.RemoveListener(static_cast<IEventListener<ProductChangedEvent>*>(this));
}

void UpdaterWindow::ShowInstallFailed()
{
    mPanel.SetMessage(kInstallFailed);
    mPanel.ShowManualInstall(true);
}

void UpdaterWindow::ReportMissingProduct()
{
    std::cout << "Error: Product " << mProductKey.first << " not found" << std::flush;
    mPanel.SetMessage(kUpdateFailed);
    mShouldClose = true;
}

bool UpdaterWindow::IsStalledAfterInstallRequest(UpdateStatus status) const
{
    if (!mInstallLaunched || mShouldRelaunch || mShouldClose)
        return false;
    switch (status)
    {
    case kDownloadInProgress:   // a resumed download runs (and ends in a status again)
    case kInstallerStart:       // the install thread takes it on the next tick
    case kInstallInProgress:
    case kInstallComplete:
        return false;
    default:
        return true;
    }
}

void UpdaterWindow::timerCallback()
{
    mUpdateManager.ProcessState();
    mUpdateManager.ProcessCompletedInstallers();

    try
    {
        const ProductModel& product = mUpdateManager.GetProduct(mProductKey);
        const UpdateStatus status = product.installer.GetStatus();
        switch (status)
        {
        case kDownloadInProgress:
            mPanel.SetProgress(product.downloader->mProgress);
            break;
        case kDownloadError:
        case kError:
            if (mInstallLaunched)
                ShowInstallFailed();
            else
                mShouldClose = true;
            break;
        case kInstallInProgress:
        {
            const double progress = product.installer.GetProgress();
            if (progress >= 0.0)
                mPanel.SetProgress(progress);
            break;
        }
        default:
            break;
        }

        if (IsStalledAfterInstallRequest(status))
            ShowInstallFailed();
    }
    catch (const std::out_of_range&)
    {
        ReportMissingProduct();
    }

    if (mShouldClose)
        closeButtonPressed();
}

void UpdaterWindow::notify(const ProductChangedEvent&)
{
    try
    {
        const ProductModel& product = mUpdateManager.GetProduct(mProductKey);
        const UpdateStatus status = product.installer.GetStatus();
        switch (status)
        {
        case kUpdateNeeded:
        case kDownloadInProgress:
            mPauseRetries = 0;
            if (IsStalledAfterInstallRequest(status) && !mUpdateManager.IsDownloading(mProductKey))
            {
                // The install ended without installing (e.g. its file vanished):
                // nothing downloads again on its own, so say so and offer the buttons.
                ShowInstallFailed();
                break;
            }
            mPanel.SetMessage(kDownloading);
            mPanel.SetProgress(product.downloader->mProgress);
            break;

        case kDownloadPaused:
        {
            const int retries = mPauseRetries++;
            if (retries >= kMaxPauseRetries)
            {
                mPanel.SetProgress(0.0);
                mPanel.SetMessage(kUpdateFailed);
                mShouldClose = true;
            }
            else
            {
                mUpdateManager.LaunchDownload(mProductKey, false);
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
            break;
        }

        case kDownloadError:
        case kError:
            mPanel.SetProgress(0.0);
            if (mInstallLaunched)
            {
                ShowInstallFailed();
            }
            else
            {
                mPanel.SetMessage(kUpdateFailed);
                mShouldClose = true;
            }
            break;

        case kInstallerAvailable:
            if (mInstallLaunched)
                break;
            mInstallLaunched = true;
            mUpdateManager.LaunchInstall(mProductKey, true);
            mPanel.SetMessage(kInstalling);
            mPanel.SetProgress(-1.0);
            break;

        case kInstallInProgress:
        {
            mPanel.SetMessage(kInstalling);
            const double progress = product.installer.GetProgress();
            if (progress >= 0.0)
                mPanel.SetProgress(progress);
            break;
        }

        case kInstallComplete:
            mUpdateManager.CancelDownload(mProductKey);
            mShouldRelaunch = true;
            mShouldClose = true;
            closeButtonPressed();
            break;

        default:
            std::cout << "Update status not handled: " << static_cast<int>(status) << std::flush;
            break;
        }
    }
    catch (const std::out_of_range&)
    {
        ReportMissingProduct();
    }
}

void UpdaterWindow::LaunchManualInstall()
{
    mUpdateManager.Update(mProductKey);
    if (mUpdateManager.LaunchInstall(mProductKey, false))
        setAlwaysOnTop(false);
}

} // namespace Norvale::Updater
