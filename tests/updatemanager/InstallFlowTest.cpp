// Installs driven by the update manager through the real install thread and the
// install pipeline's stand-in tools (disk image, opener), after real downloads
// from our fault server on 127.0.0.1.
#include "tests/updatemanager/ManagerTestSupport.h"

#include "tests/install/InstallSandbox.h"
#include "tests/support/Wait.h"
#include "updatemanager/src/resources/InstallThread.h"
#include "updatemanager/src/resources/Installer.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace ManagerTest;
using Norvale::Test::WaitFor;

namespace {

class InstallFlow : public ManagerFixture
{
protected:
    InstallFlow()
        : mExtract("NORVALE_DISKIMAGE_EXTRACT",
                   ::access("/dev/fuse", R_OK | W_OK) == 0 ? std::nullopt : std::optional<std::string>("1"))
    {
    }

    ~InstallFlow() override
    {
        // Before the sandbox goes: the manager joins the install thread.
        mEvents.reset();
        mManager.reset();
    }

    // Publishes `sku` with a real installer image holding `packageName` (none when empty).
    Release PublishImage(const std::string& sku, const std::string& packageName)
    {
        const fs::path image = mBox.Root() / (sku + "-source.dmg");
        InstallTest::MakeSampleImage(image, packageName);
        return PublishBytes(sku, Norvale::Test::ReadFile(image));
    }

    // Downloads the product's installer up to "installer available".
    void Download(const ProductKey& key)
    {
        mManager->AddProduct(key, "0.0");
        ASSERT_TRUE(mManager->LaunchDownload(key, true));
        ASSERT_TRUE(TickUntil(*mManager, [&] { return StatusOf(key) != kDownloadInProgress; }));
        ASSERT_EQ(StatusOf(key), kInstallerAvailable);
    }

    // A bundle at `bundle` whose version the scanner reads as `version`.
    static void MakeBundle(const fs::path& bundle, const std::string& version)
    {
        fs::create_directories(bundle / "Contents" / "MacOS");
        Norvale::Test::WriteFile(bundle / "Contents" / "Info.plist",
                                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                 "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                                 "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                                 "<plist version=\"1.0\">\n<dict>\n"
                                 "\t<key>CFBundleIdentifier</key>\n\t<string>com.example.product</string>\n"
                                 "\t<key>CFBundleVersion</key>\n\t<string>" +
                                     version + "</string>\n</dict>\n</plist>\n");
    }

    std::string InstallLine(const Release& release, const std::string& status) const
    {
        return "Installation of " + release.name + '"' + FileOf(release).string() + '"' + " complete with status " +
               status;
    }

    InstallTest::InstallSandbox mBox;
    ScopedEnv mExtract;
};

// The road the updater window takes: install once the installer is available,
// and on "install complete" remove the download.
TEST_F(InstallFlow, TheWindowsRoadEndsWithTheDownloadRemoved)
{
    const Release release = PublishImage("S1", "Product.pkg");
    UpdateManager& manager = Manager();
    const ProductKey key("S1", "soft");
    manager.AddProduct(key, "0.0");
    std::vector<UpdateStatus> seen;
    bool installLaunched = false;
    mEvents->onChanged = [&](const ProductChangedEvent&) {
        const UpdateStatus status = StatusOf(key);
        seen.push_back(status);
        if (status == kInstallerAvailable && !installLaunched)
        {
            installLaunched = true;
            EXPECT_TRUE(manager.LaunchInstall(key, false));
        }
        else if (status == kInstallComplete)
        {
            EXPECT_TRUE(manager.CancelDownload(key));
        }
    };
    ASSERT_TRUE(manager.LaunchDownload(key, true));

    ASSERT_TRUE(TickInstallsUntil(manager, [&] { return !mEvents->Finished().empty(); }));

    const std::vector<UpdateStatus> expected = {kInstallerAvailable, kInstallInProgress, kInstallComplete,
                                                kUpdateNeeded, kUpdateNeeded};
    EXPECT_EQ(seen, expected);
    EXPECT_FALSE(mEvents->Finished().front().success) << "the finished installer no longer reads complete";
    EXPECT_FALSE(fs::exists(FileOf(release)));
    EXPECT_FALSE(fs::exists(FileOf(release).string() + ".confirm"));
    EXPECT_EQ(mBox.Opener().Calls().size(), 1u);
    EXPECT_TRUE(mBox.NothingMounted());
    EXPECT_TRUE(mLog.HasMessage("update_manager", "info", "Launch download for Product S1 (S1)"));
    EXPECT_TRUE(mLog.HasMessage("update_manager", "info", StateLine("S1", "installer start", "install in progress")));
    EXPECT_TRUE(mLog.HasMessage("update_manager", "info", StateLine("S1", "install complete", "update needed")));
    EXPECT_TRUE(mLog.HasMessage("update_manager", "info", InstallLine(release, "update needed")))
        << ::testing::PrintToString(mLog.Messages("update_manager"));
    EXPECT_TRUE(mLog.HasMessage("update_manager", "notice", "Install of product 'soft/S1' failed or was cancelled"));
}

TEST_F(InstallFlow, ACompleteInstallIsAnnouncedOnEveryTickAndSucceedsWhenTheScanFindsIt)
{
    const fs::path bundle = mBox.Root() / "Applications" / "Product S1.app";
    MakeBundle(bundle, "1.2.0");
    const fs::path definitions = mBox.Root() / "scanner.json";
    Norvale::Test::WriteFile(definitions, R"({"scanner": [{"name": "Product S1", "sku": "S1", "rules": [{"file": )" +
                                              Norvale::Test::FaultServer::Quote(bundle.string()) + "}]}]}");
    const Release release = PublishImage("S1", "Product.pkg");
    UpdateManager& manager = Manager(definitions.string());
    const ProductKey key("S1", "soft");
    Download(key);
    ASSERT_TRUE(manager.LaunchInstall(key, false));
    mEvents->Clear();

    manager.ProcessState();
    EXPECT_EQ(mEvents->Events(), (std::vector<std::string>{"changed S1/soft"}));
    ASSERT_TRUE(WaitFor([&] { return StatusOf(key) == kInstallComplete; }, std::chrono::seconds(30)));

    mEvents->Clear();
    mLog.Clear();
    for (int n = 0; n < 3; ++n)
        manager.ProcessState();
    EXPECT_EQ(mEvents->Events(), (std::vector<std::string>(3, "changed S1/soft")));
    EXPECT_FALSE(mLog.Contains("State for product")) << "the install thread's change is no change of a tick";

    mEvents->Clear();
    ASSERT_TRUE(TickInstallsUntil(manager, [&] { return !mEvents->Finished().empty(); }));
    const auto events = mEvents->Events();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(events.end() - 3, events.end()),
              (std::vector<std::string>{"changed S1/soft", "list", "finished S1/soft 1"}));
    EXPECT_EQ(StatusOf(key), kUpToDate);
    EXPECT_EQ(manager.GetProduct(key).description.localVersion, "1.2.0");
    EXPECT_TRUE(mLog.HasMessage("update_manager", "info", InstallLine(release, "install complete")));
    EXPECT_TRUE(mLog.HasMessage("update_manager", "notice", "Install of product 'soft/S1' succeeded"));
    EXPECT_TRUE(fs::exists(FileOf(release))) << "an install leaves the download in place";
}

TEST_F(InstallFlow, AFailedInstallIsReportedOnlyWhenTakenBack)
{
    const Release release = PublishImage("S1", "");
    UpdateManager& manager = Manager();
    const ProductKey key("S1", "soft");
    Download(key);
    ASSERT_TRUE(manager.LaunchInstall(key, false));
    manager.ProcessState();
    ASSERT_TRUE(WaitFor([&] { return StatusOf(key) == kError; }, std::chrono::seconds(30)));
    mEvents->Clear();

    manager.ProcessState();
    EXPECT_TRUE(mEvents->Events().empty()) << "an error is left alone by the tick";

    ASSERT_TRUE(TickInstallsUntil(manager, [&] { return !mEvents->Finished().empty(); }));
    EXPECT_EQ(mEvents->Events(), (std::vector<std::string>{"changed S1/soft", "list", "finished S1/soft 0"}));
    EXPECT_EQ(StatusOf(key), kInstallerAvailable) << "the refresh finds the confirmed installer again";
    EXPECT_TRUE(mLog.HasMessage("update_manager", "info", InstallLine(release, "error")));
    EXPECT_TRUE(mLog.HasMessage("update_manager", "notice", "Install of product 'soft/S1' failed or was cancelled"));
    EXPECT_TRUE(mBox.Opener().Calls().empty());
    EXPECT_TRUE(mBox.NothingMounted());
}

TEST_F(InstallFlow, TwoFinishedInstallsAreTakenBackOnePerCall)
{
    PublishImage("A", "A.pkg");
    PublishImage("B", "B.pkg");
    UpdateManager& manager = Manager();
    const ProductKey a("A", "soft");
    const ProductKey b("B", "soft");
    Download(a);
    Download(b);
    ASSERT_TRUE(manager.LaunchInstall(a, false));
    ASSERT_TRUE(manager.LaunchInstall(b, false));
    manager.ProcessState();
    ASSERT_EQ(StatusOf(a), kInstallInProgress);
    ASSERT_EQ(StatusOf(b), kInstallInProgress);
    ASSERT_TRUE(WaitFor([&] { return StatusOf(a) == kInstallComplete && StatusOf(b) == kInstallComplete; },
                        std::chrono::seconds(30)));
    mEvents->Clear();

    std::vector<std::size_t> perCall;
    ASSERT_TRUE(WaitFor([&] {
        const std::size_t before = mEvents->Finished().size();
        manager.ProcessCompletedInstallers();
        perCall.push_back(mEvents->Finished().size() - before);
        return mEvents->Finished().size() == 2;
    }));
    for (const std::size_t n : perCall)
        EXPECT_LE(n, 1u);
    EXPECT_EQ(mEvents->Finished()[0].sku, "A");
    EXPECT_EQ(mEvents->Finished()[1].sku, "B");
}

TEST_F(InstallFlow, AFinishedInstallerOfNoProductIsOnlyLogged)
{
    UpdateManager& manager = Manager();
    Norvale::UpdateManager::Installer orphan;
    const fs::path file = mBox.Downloads() / "Nobody.dmg";
    orphan.SetURLAndFile("http://127.0.0.1/Nobody.dmg", file);
    orphan.SetStatus(kInstallInProgress);
    orphan.StartInstall();

    const std::string line =
        " Could not find product information for \"" + file.string() + "\" to process completed installer";
    ASSERT_TRUE(WaitFor([&] {
        manager.ProcessCompletedInstallers();
        return mLog.HasMessage("update_manager", "error", line);
    }));
    EXPECT_EQ(orphan.GetStatus(), kUpdateNeeded) << "the run found no file";
    EXPECT_TRUE(mEvents->Events().empty());
}

} // namespace
