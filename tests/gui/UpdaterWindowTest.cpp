// The window with its real engine against our fault server on 127.0.0.1,
// driven tick by tick: the test calls the timer's callback itself, so each
// step of the polling loop happens exactly when the test wants it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <boost/filesystem.hpp>

#include "tests/gui/GuiTestUtils.h"
#include "tests/support/FaultServer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"
#include "updatemanager/src/UpdateManagerEvent.h"
#include "updatemanager/src/updater/UpdaterWindow.h"
#include "updatemanager/src/updater/lookandfeel/UpdaterLookAndFeel.h"

namespace Norvale::Updater {
namespace {

namespace fs = boost::filesystem;
namespace Support = Norvale::Test;
using Support::FaultServer;

const std::string kSku = "WINDOW-TEST";
const std::string kImageName = "Window_Test_2.dmg";

class UpdaterWindowTicks : public testing::Test
{
protected:
    UpdaterWindowTicks()
        : mHome("HOME", (mDir.Path() / "home").string())
        ,
        // No helper tool can be started from here: a silent install fails.
        mHelper("UPDATER_HELPER_PATH", (mDir.Path() / "no-helper").string())
        , mPkexec("UPDATER_PKEXEC", (mDir.Path() / "no-pkexec").string())
        , mServiceDir("UPDATER_IPC_SYSTEM_DIR", (mDir.Path() / "run").string())
        , mMountBase("UPDATER_MOUNT_BASE", (mDir.Path() / "Volumes" / "updatemanager").string())
        , mInstallRoot("UPDATER_INSTALL_ROOT", (mDir.Path() / "target").string())
        , mLog("UPDATER_LOG", std::nullopt)
        ,
        // A manual install opens the file for the user: this stand-in writes
        // down what it was given and waits until the test lets it end.
        mOpener("UPDATER_OPENER", (mDir.Path() / "opener").string())
    {
        Support::WriteFile(mDir.Path() / "opener", "#!/bin/sh\n"
                                                   "echo \"$@\" >> '" +
                                                       Opened().string() +
                                                       "'\n"
                                                       "i=0\n"
                                                       "while [ ! -e '" +
                                                       OpenerRelease().string() +
                                                       "' ] && [ $i -lt 3000 ]; do\n"
                                                       "  sleep 0.01; i=$((i + 1))\n"
                                                       "done\n");
        fs::permissions(mDir.Path() / "opener", fs::owner_all);
        fs::create_directories(mDir.Path() / "home" / "Downloads");
        fs::create_directories(mDir.Path() / "run");
        fs::permissions(mDir.Path() / "run", fs::owner_all);
        juce::LookAndFeel::setDefaultLookAndFeel(&mLookAndFeel);
    }

    ~UpdaterWindowTicks() override { juce::LookAndFeel::setDefaultLookAndFeel(nullptr); }

    // Publishes an image of `size` bytes with its true size and checksum.
    void Publish(std::size_t size)
    {
        const fs::path image = mDir.Path() / kImageName;
        const std::string bytes = Support::PatternBytes(size, 3);
        Support::WriteFile(image, bytes);
        const std::string answer = R"({"total": 1, "resources": [{"product_sku": )" + FaultServer::Quote(kSku) +
                                   R"(, "name": "Window Test", "version": "2.0", "permalink": )" +
                                   FaultServer::Quote(mServer.Url("/files/" + kImageName)) +
                                   R"(, "resources_site_link": "http://127.0.0.1/", "size": )" + std::to_string(size) +
                                   R"(, "checksum": )" + FaultServer::Quote(Support::Md5Hex(bytes)) + "}]}";
        mServer.Route(R"({"path": "/api/resources/soft/)" + kSku + R"(/mac/latest", "body": )" +
                      FaultServer::Quote(answer) + "}");
        mServer.Route(R"({"path": )" + FaultServer::Quote("/files/" + kImageName) + R"(, "body_file": )" +
                      FaultServer::Quote(image.string()) + "}");
    }

    fs::path Download() const { return mDir.Path() / "home" / "Downloads" / kImageName; }
    fs::path Opened() const { return mDir.Path() / "opened"; }
    fs::path OpenerRelease() const { return mDir.Path() / "release-opener"; }
    std::size_t OpenerRuns() const
    {
        if (!fs::exists(Opened()))
            return 0;
        const std::string text = Support::ReadFile(Opened());
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }

    static UpdateManager::UpdateStatus Status(UpdaterWindow& window)
    {
        return window.GetUpdateManager().GetProduct(kSku, "soft").installer.GetStatus();
    }

    // A click as the user makes it: delivered through the message loop, and
    // only if the button is enabled.
    static void Click(juce::Button& button)
    {
        button.triggerClick();
        TestSupport::DrainMessages();
    }

    // Ticks the window until `done` holds, with a bound.
    static bool TickUntil(UpdaterWindow& window, const std::function<bool()>& done,
                          std::chrono::milliseconds bound = std::chrono::seconds(15))
    {
        return Support::WaitFor(
            [&] {
                window.timerCallback();
                return done();
            },
            bound);
    }

    static std::string Message(UpdaterWindow& window)
    {
        return window.GetPanel().GetMessageLabel().getText().toStdString();
    }

    static bool ShowsManualInstall(UpdaterWindow& window)
    {
        UpdaterPanel& panel = window.GetPanel();
        return panel.GetLaunchInstallerButton().isVisible() && panel.GetQuitButton().isVisible() &&
               !panel.GetProgressBar().isVisible();
    }

    // The window must keep offering the manual install, tick after tick.
    static void ExpectStaysOnInstallFailed(UpdaterWindow& window)
    {
        for (int i = 0; i < 20; ++i)
        {
            window.timerCallback();
            ASSERT_EQ(Message(window), "Install failed.") << "tick " << i;
            ASSERT_TRUE(ShowsManualInstall(window)) << "tick " << i;
            ASSERT_FALSE(window.ShouldClose()) << "tick " << i;
            ASSERT_FALSE(window.ShouldRelaunch()) << "tick " << i;
        }
    }

    Support::TempDir mDir{"norvale-window"};
    Support::ScopedEnv mHome, mHelper, mPkexec, mServiceDir, mMountBase, mInstallRoot, mLog, mOpener;
    FaultServer mServer;
    TestSupport::CountingLookAndFeel mLookAndFeel;
};

// Regression: the install run finds its file gone and ends with "update
// needed"; nothing downloads again, so the window must not sit on
// "Downloading latest version..." for ever.
TEST_F(UpdaterWindowTicks, AnInstallThatFindsNoFileEndsInInstallFailedNotInAnEndlessWait)
{
    Publish(20000);
    UpdaterWindow window(kSku, mServer.Url(""));
    window.Init();
    window.stopTimer();
    EXPECT_EQ(Message(window), "Downloading latest version...");

    // The tick that sees the download complete asks for the install; the
    // install thread gets it only on the next tick.
    ASSERT_TRUE(TickUntil(window, [&] { return Message(window) == "Install in progress..."; }));
    EXPECT_EQ(window.GetPanel().GetProgress(), -1.0) << "no measurable install progress";
    ASSERT_TRUE(fs::remove(Download()));

    ASSERT_TRUE(TickUntil(window, [&] { return ShowsManualInstall(window); }))
        << "stuck on \"" << Message(window) << "\"";
    ExpectStaysOnInstallFailed(window);
}

TEST_F(UpdaterWindowTicks, AFailedSilentInstallOffersTheManualInstallAndAsksForTheInstallOnlyOnce)
{
    Publish(20000);
    UpdaterWindow window(kSku, mServer.Url(""));
    window.Init();
    window.stopTimer();

    ASSERT_TRUE(TickUntil(window, [&] { return Message(window) == "Install in progress..."; }));
    // Another notification now finds the install requested ("installer
    // start"): it is only reported, and no second install is asked for.
    testing::internal::CaptureStdout();
    window.notify(UpdateManager::ProductChangedEvent{kSku, "soft"});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Update status not handled: 7");

    // The helper tool cannot be started here: the install ends in an error.
    ASSERT_TRUE(TickUntil(window, [&] { return ShowsManualInstall(window); }))
        << "stuck on \"" << Message(window) << "\"";
    ExpectStaysOnInstallFailed(window);
    EXPECT_TRUE(fs::exists(Download())) << "a failed install keeps the download for a manual one";
    EXPECT_EQ(window.EndReason(), "install refused or failed: " + Download().string());
}

// The engine's status may read "installer available" again (a refresh recomputes
// it from the files on disk); the window asks for the automatic install once.
TEST_F(UpdaterWindowTicks, TwoInstallerAvailableNotificationsLaunchOneInstall)
{
    Support::LogCapture log({"update_manager"});
    const std::string launchInstall = "Launch download for Window Test (" + kSku + ")";
    Publish(20000);
    UpdaterWindow window(kSku, mServer.Url(""));
    window.Init();
    window.stopTimer();

    ASSERT_TRUE(TickUntil(window, [&] { return Message(window) == "Install in progress..."; }));
    ASSERT_EQ(Status(window), UpdateManager::kInstallerStart);

    window.GetUpdateManager().Update(kSku, "soft");
    ASSERT_EQ(Status(window), UpdateManager::kInstallerAvailable);
    window.notify(UpdateManager::ProductChangedEvent{kSku, "soft"});

    EXPECT_EQ(Status(window), UpdateManager::kInstallerAvailable) << "no second install was asked for";
    const auto infos = log.Bodies("update_manager", "info");
    EXPECT_EQ(std::count(infos.begin(), infos.end(), launchInstall), 1) << log.Dump();
}

// Regression: "Launch Installer" stayed active during a manual install. A second
// click refreshed the product, which turned "install in progress" back into
// "installer available", and queued the same record again: the first run then
// detached the image that the second had mounted.
TEST_F(UpdaterWindowTicks, ADoubleClickOnLaunchInstallerRunsOneManualInstall)
{
    Publish(20000);
    UpdaterWindow window(kSku, mServer.Url(""));
    window.Init();
    window.stopTimer();
    ASSERT_TRUE(TickUntil(window, [&] { return ShowsManualInstall(window); }))
        << "stuck on \"" << Message(window) << "\"";
    juce::TextButton& launch = window.GetPanel().GetLaunchInstallerButton();
    EXPECT_TRUE(launch.isEnabled());

    // Two clicks in a row, before the install thread has even got the record.
    Click(launch);
    ASSERT_EQ(Status(window), UpdateManager::kInstallerStart);
    EXPECT_FALSE(launch.isEnabled()) << "no second install while one runs";
    Click(launch);
    window.LaunchManualInstall();
    EXPECT_EQ(Status(window), UpdateManager::kInstallerStart);

    // Clicks while it runs (the opener waits for the user).
    ASSERT_TRUE(TickUntil(window, [&] { return OpenerRuns() == 1; }));
    ASSERT_EQ(Status(window), UpdateManager::kInstallInProgress);
    Click(launch);
    window.LaunchManualInstall();
    EXPECT_EQ(Status(window), UpdateManager::kInstallInProgress) << "the running install keeps its status";
    for (int i = 0; i < 5; ++i)
        window.timerCallback();
    EXPECT_EQ(Status(window), UpdateManager::kInstallInProgress);

    Support::WriteFile(OpenerRelease(), "");
    ASSERT_TRUE(TickUntil(window, [&] { return window.ShouldRelaunch(); }));
    EXPECT_EQ(OpenerRuns(), 1u);
    EXPECT_EQ(window.EndReason(), "");
}

// Once "Install failed." is shown, the ticks while the user decides cost
// nothing: nothing is drawn again and the engine does not read the download
// folder again (a .confirm file removed meanwhile is seen only when the user
// clicks "Launch Installer", which refreshes the product).
TEST_F(UpdaterWindowTicks, WhileItWaitsForTheUserAfterAFailedInstallATickDrawsAndReadsNothing)
{
    Publish(20000);
    UpdaterWindow window(kSku, mServer.Url(""));
    window.Init();
    window.stopTimer();
    ASSERT_TRUE(TickUntil(window, [&] { return ShowsManualInstall(window); }))
        << "stuck on \"" << Message(window) << "\"";
    TestSupport::SettleDrawing(mLookAndFeel);
    const UpdateManager::UpdateStatus waiting = Status(window);
    const std::size_t requests = mServer.RequestsFor("/files/" + kImageName).size();
    const fs::path confirm = Download().string() + ".confirm";
    ASSERT_TRUE(fs::remove(confirm));

    mLookAndFeel.Reset();
    for (int i = 0; i < 20; ++i)
    {
        window.timerCallback();
        juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
    }
    EXPECT_EQ(mLookAndFeel.Drawn(), 0);
    EXPECT_EQ(Status(window), waiting);
    EXPECT_FALSE(fs::exists(confirm)) << "the download folder was read again, and the download resumed";
    EXPECT_EQ(mServer.RequestsFor("/files/" + kImageName).size(), requests);
    EXPECT_TRUE(ShowsManualInstall(window));
    EXPECT_EQ(Message(window), "Install failed.");
}

TEST_F(UpdaterWindowTicks, ADownloadThatCannotStartAtInitEndsWithStatusOneAndSaysWhy)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Publish(20000);
    // No download folder can be made there.
    Support::ScopedEnv home("HOME", std::string("/proc"));
    EXPECT_EXIT(
        {
            UpdaterWindow window(kSku, mServer.Url(""));
            window.Init();
        },
        testing::ExitedWithCode(1), "^updater: could not start the download into /proc/Downloads\n$");
}

TEST_F(UpdaterWindowTicks, ADownloadShowsItsProgressAndAFailedCheckEndsTheRun)
{
    Publish(std::size_t{64} * 1024);
    // A wrong checksum: the download completes, then fails its check.
    mServer.Route(
        R"({"path": "/api/resources/soft/)" + kSku + R"(/mac/latest", "body": )" +
        FaultServer::Quote(
            R"({"total": 1, "resources": [{"product_sku": ")" + kSku +
            R"(", "name": "Window Test", "version": "2.0", "permalink": ")" + mServer.Url("/files/" + kImageName) +
            R"(", "resources_site_link": "x", "size": 65536, "checksum": "00000000000000000000000000000000"}]})") +
        "}");
    mServer.Route(R"({"path": )" + FaultServer::Quote("/files/" + kImageName) + R"(, "body_file": )" +
                  FaultServer::Quote((mDir.Path() / kImageName).string()) +
                  R"(, "throttle": {"bytes": 8192, "interval_ms": 20}})");
    UpdaterWindow window(kSku, mServer.Url(""));
    window.Init();
    window.stopTimer();

    double seen = 0.0;
    ASSERT_TRUE(TickUntil(window, [&] {
        const double p = window.GetPanel().GetProgress();
        if (p > 0.0 && p < 1.0)
            seen = p;
        return window.ShouldClose();
    }));
    EXPECT_GT(seen, 0.0) << "the bar followed the download";
    EXPECT_EQ(Message(window), "Update failed.");
    EXPECT_EQ(window.EndReason(), "checksum or size mismatch: " + Download().string() + " (checksum mismatch)");
    EXPECT_EQ(window.GetPanel().GetProgress(), 0.0);
    EXPECT_FALSE(window.ShouldRelaunch());
    EXPECT_FALSE(ShowsManualInstall(window));
}

TEST_F(UpdaterWindowTicks, FivePausesAreResumedAndTheSixthEndsTheRunWithUpdateFailed)
{
    Publish(std::size_t{64} * 1024);
    // Every answer is cut after 4000 bytes: the first download and each resumption.
    mServer.Route(R"({"path": )" + FaultServer::Quote("/files/" + kImageName) + R"(, "body_file": )" +
                  FaultServer::Quote((mDir.Path() / kImageName).string()) + R"(, "responses": [{"cut_after": 4000}]})");
    UpdaterWindow window(kSku, mServer.Url(""));
    window.Init();
    window.stopTimer();

    ASSERT_TRUE(TickUntil(
        window, [&] { return window.ShouldClose(); }, std::chrono::seconds(30)));
    EXPECT_EQ(Message(window), "Update failed.");
    const std::string reason = "download failed after 6 attempts: " + mServer.Url("/files/" + kImageName) + " (";
    EXPECT_EQ(window.EndReason().compare(0, reason.size(), reason), 0) << window.EndReason();
    EXPECT_EQ(window.GetPanel().GetProgress(), 0.0);
    EXPECT_FALSE(window.ShouldRelaunch());

    const auto requests = mServer.RequestsFor("/files/" + kImageName);
    ASSERT_EQ(requests.size(), 6u);
    for (std::size_t i = 1; i < requests.size(); ++i)
        EXPECT_EQ(requests[i].Header("Range"), "bytes=" + std::to_string(4000 * i) + "-");
}

} // namespace
} // namespace Norvale::Updater
