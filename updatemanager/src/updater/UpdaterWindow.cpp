#include "updatemanager/src/updater/UpdaterWindow.h"

#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include "basictools/server.h"
#include "platform/os/OsVersion.h"
#include "updatemanager/src/resources/HttpClient.h"
#include "updatemanager/src/updater/Relaunch.h"

namespace Norvale::Updater {

using namespace Norvale::UpdateManager;

namespace {

const char* const kDownloading = "Downloading latest version...";
const char* const kInstalling = "Install in progress...";
const char* const kUpdateFailed = "Update failed.";
const char* const kInstallFailed = "Install failed.";
const char* const kProxyUnreachable = "proxy unreachable at ";

// Pause notifications resumed before the run is given up.
const int kMaxPauseRetries = 5;

std::string Attempts(int count)
{
    return std::to_string(count) + (count == 1 ? " attempt" : " attempts");
}

// "10.13 to 10.15", "10.16 or later", "up to 10.14" or "any".
std::string OsRange(const ProductDescription& d)
{
    if (!d.platformMinVersion.empty() && !d.platformMaxVersion.empty())
        return d.platformMinVersion + " to " + d.platformMaxVersion;
    if (!d.platformMinVersion.empty())
        return d.platformMinVersion + " or later";
    if (!d.platformMaxVersion.empty())
        return "up to " + d.platformMaxVersion;
    return "any";
}

std::string RunningOs()
{
    const Platform::OsVersion os = Platform::GetRunningOsVersion();
    return std::to_string(os.majorVersion) + "." + std::to_string(os.minorVersion) + "." +
           std::to_string(os.patchVersion);
}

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
    : juce::DocumentWindow("Auto Update", juce::Colours::lightgrey, juce::DocumentWindow::closeButton, true)
    , mPanel(
          "main", [this] { LaunchManualInstall(); }, [this] { closeButtonPressed(); })
    , mLogWindow("Log window")
    , mUpdateManager("", server.empty() ? kProdServer : server, UpdateManager::UpdateManager::kNativePlatform)
    , mProductKey(sku, ProductType::kSoft)
{
}

UpdaterWindow::~UpdaterWindow()
{
    stopTimer();
    mUpdateManager.RemoveListener(static_cast<IEventListener<ProductChangedEvent>*>(this));
    mUpdateManager.RemoveListener(static_cast<IEventListener<InstallFinishedEvent>*>(this));
    // The panel is a member: detach it before it goes, so the window never
    // refers to (or deletes) it.
    clearContentComponent();
}

void UpdaterWindow::closeButtonPressed()
{
    if (!mShouldRelaunch && mEndReason.empty())
        mEndReason = "closed before the update was installed";
    juce::JUCEApplicationBase::quit();
}

void UpdaterWindow::Init()
{
    mPanel.setBounds(0, 0, 300, 100);
    mPauseRetries = 0;

    mUpdateManager.AddProduct(mProductKey, "0.0");
    mUpdateManager.AddListener(static_cast<IEventListener<ProductChangedEvent>*>(this));
    mUpdateManager.AddListener(static_cast<IEventListener<InstallFinishedEvent>*>(this));

    try
    {
        const UpdateStatus status = mUpdateManager.GetProduct(mProductKey).installer.GetStatus();
        if (status == kUnknown || status == kOsNotSupported || status == kError)
        {
            ReportEnd(StartRefusal(status));
            std::exit(1);
        }
        if (!mUpdateManager.LaunchDownload(mProductKey, true))
        {
            ReportEnd("could not start the download into " +
                      mUpdateManager.GetProduct(mProductKey).installer.GetFile().parent_path().string());
            std::exit(1);
        }
    }
    catch (const std::out_of_range&)
    {
        ReportEnd("no such product: " + mProductKey.first);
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
    mUpdateManager.RemoveListener(static_cast<IEventListener<InstallFinishedEvent>*>(this));
}

std::string UpdaterWindow::StartRefusal(UpdateStatus status) const
{
    const ProductModel& product = mUpdateManager.GetProduct(mProductKey);
    const ProductDescription& d = product.description;
    if (status == kOsNotSupported)
        return "OS not supported: " + mProductKey.first + " " + d.version + " runs on OS " + OsRange(d) + ", this is " +
               RunningOs();

    const CatalogueOutcome outcome = mUpdateManager.GetCatalogueOutcome(mProductKey);
    const std::string detail = outcome.detail.empty() ? std::string() : " (" + outcome.detail + ")";
    switch (outcome.kind)
    {
    case CatalogueOutcome::kUnreachable:
        // With a proxy in the way, the proxy is what could not be reached.
        if (outcome.detail.rfind(kProxyUnreachable, 0) == 0)
            return outcome.detail;
        return "server unreachable at " + outcome.url + detail;
    case CatalogueOutcome::kNotFound:
        return "no such product: " + mProductKey.first + detail;
    case CatalogueOutcome::kInvalidAnswer:
        return "invalid answer from " + outcome.url + detail;
    case CatalogueOutcome::kAnswered:
        // Parsed, but the version cannot be compared with anything.
        return "invalid answer from " + outcome.url + " (unreadable version \"" + d.version + "\")";
    case CatalogueOutcome::kNotAsked:
        break;
    }
    return "no catalogue answer for " + mProductKey.first;
}

std::string UpdaterWindow::DownloadFailure(const ProductModel& product, int attempts) const
{
    // The job says what went wrong; a finished file that failed its check is
    // told apart from a transfer that did not finish.
    const std::string why = product.downloader->LastError();
    const auto startsWith = [&why](const char* text) { return why.rfind(text, 0) == 0; };
    if (startsWith("size mismatch") || startsWith("checksum mismatch"))
        return "checksum or size mismatch: " + product.installer.GetFile().string() + " (" + why + ")";
    return "download failed after " + Attempts(attempts) + ": " +
           HttpClient::MaskPassword(product.installer.GetDownloadURL()) + (why.empty() ? "" : " (" + why + ")");
}

void UpdaterWindow::ShowInstallFailed()
{
    // The install thread sets its outcome before it detaches the image: the
    // failure is shown, and the manual install offered, once it has really
    // ended, so that a click on "Launch Installer" is never one that cannot act.
    if (mInstallRunning || mInstallFailed)
        return;
    mInstallFailed = true;
    mEndReason = "install refused or failed: " + mUpdateManager.GetProduct(mProductKey).installer.GetFile().string();
    mPanel.SetMessage(kInstallFailed);
    mPanel.ShowManualInstall(true);
}

void UpdaterWindow::ShowUpdateFailed(const std::string& reason)
{
    mEndReason = reason;
    mPanel.SetProgress(0.0);
    mPanel.SetMessage(kUpdateFailed);
    mShouldClose = true;
}

void UpdaterWindow::ReportMissingProduct()
{
    std::cout << "Error: Product " << mProductKey.first << " not found" << std::flush;
    mEndReason = "no such product: " + mProductKey.first;
    mPanel.SetMessage(kUpdateFailed);
    mShouldClose = true;
}

bool UpdaterWindow::IsStalledAfterInstallRequest(UpdateStatus status) const
{
    if (!mInstallLaunched || mShouldRelaunch || mShouldClose)
        return false;
    switch (status)
    {
    case kDownloadInProgress: // a resumed download runs (and ends in a status again)
    case kInstallerStart:     // the install thread takes it on the next tick
    case kInstallInProgress:
    case kInstallComplete:
        return false;
    default:
        return true;
    }
}

void UpdaterWindow::timerCallback()
{
    // While the window waits for the user after a failed install, nothing runs
    // that could change the product: the engine would only read the download
    // folder again, twenty times a second. "Launch Installer" refreshes it.
    if (!IsWaitingForUser())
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
            {
                if (mEndReason.empty())
                    mEndReason = DownloadFailure(product, mPauseRetries + 1);
                mShouldClose = true;
            }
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
    else if (auto* peer = getPeer())
        // What changed is drawn now rather than at the display's next refresh,
        // which may come seldom (LimitRefreshWakeups); with nothing to draw
        // this costs nothing.
        peer->performAnyPendingRepaintsNow();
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
                ShowUpdateFailed(DownloadFailure(product, retries + 1));
            }
            else
            {
                // The download job spaces its attempts itself, off this thread.
                mUpdateManager.LaunchDownload(mProductKey, false);
            }
            break;
        }

        case kDownloadError:
        case kError:
            if (mInstallLaunched)
            {
                mPanel.SetProgress(0.0);
                ShowInstallFailed();
            }
            else
            {
                ShowUpdateFailed(DownloadFailure(product, mPauseRetries + 1));
            }
            break;

        case kInstallerAvailable:
            if (mInstallLaunched)
                break;
            mInstallLaunched = true;
            mInstallRunning = mUpdateManager.LaunchInstall(mProductKey, true);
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
            mEndReason.clear();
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

void UpdaterWindow::notify(const InstallFinishedEvent& event)
{
    if (event.sku != mProductKey.first || event.type != mProductKey.second)
        return;
    mInstallRunning = false;
    // Only a manual install runs with the buttons shown; the automatic one has
    // them hidden, and "Launch Installer" stays as it is.
    mPanel.SetLaunchInstallerEnabled(true);
    if (!event.success && !mShouldRelaunch && !mShouldClose)
    {
        try
        {
            ShowInstallFailed();
        }
        catch (const std::out_of_range&)
        {
            ReportMissingProduct();
        }
    }
}

void UpdaterWindow::LaunchManualInstall()
{
    // A second click while an install runs would refresh the product, turn its
    // status back to "installer available" and queue the same record again.
    if (!mInstallFailed || mInstallRunning)
        return;
    mUpdateManager.Update(mProductKey);
    if (mUpdateManager.LaunchInstall(mProductKey, false))
    {
        mInstallFailed = false;
        mInstallRunning = true;
        mPanel.SetLaunchInstallerEnabled(false);
        setAlwaysOnTop(false);
    }
}

} // namespace Norvale::Updater
