// The commands of the update manager: what each refuses, what each logs, and
// how the download folder is prepared, against our fault server on 127.0.0.1.
#include "tests/updatemanager/ManagerTestSupport.h"

#include "tests/support/HeldWorker.h"
#include "tests/support/Wait.h"
#include "updatemanager/src/resources/Installer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <future>

using namespace ManagerTest;
using Norvale::Test::HeldWorker;
using Norvale::Test::WaitFor;

namespace {

using Commands = ManagerFixture;

TEST_F(Commands, EveryCommandRefusesAnUnknownProduct)
{
    Publish("S1", 1000);
    UpdateManager& manager = Manager();
    manager.AddProduct("S1", "soft", "0.0");
    const ProductKey unknown("S2", "soft");
    mEvents->Clear();

    struct Case
    {
        const char* label;
        std::function<bool()> command;
        const char* level;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"LaunchDownload", [&] { return manager.LaunchDownload(unknown, false); }, "error",
         "Could not find product info for S2 while launching download"},
        {"forced LaunchDownload", [&] { return manager.LaunchDownload("S2", "soft", true); }, "error",
         "Could not find product info for S2 while launching download"},
        {"StopDownload", [&] { return manager.StopDownload(unknown, true); }, "error",
         "Could not find product info for S2 while stopping download"},
        {"CancelDownload", [&] { return manager.CancelDownload("S2", "soft"); }, "error",
         "Could not find product info for S2 while stopping download"},
        {"LaunchInstall", [&] { return manager.LaunchInstall(unknown, true); }, "warning",
         "Could not find product info for S2 while launching install"},
        {"IsDownloading", [&] { return manager.IsDownloading("S2", "soft"); }, "", ""},
        {"another type", [&] { return manager.LaunchDownload("S1", "firmware", true); }, "error",
         "Could not find product info for S1 while launching download"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        mLog.Clear();
        EXPECT_FALSE(c.command());
        if (!c.message.empty())
        {
            EXPECT_TRUE(mLog.HasMessage("update_manager", c.level, c.message))
                << ::testing::PrintToString(mLog.Messages());
        }
    }
    EXPECT_THROW(manager.GetProduct(unknown), std::out_of_range);
    EXPECT_EQ(manager.GetProducts().size(), 1u) << "no command adds a product";
    EXPECT_TRUE(mEvents->Events().empty());
    EXPECT_TRUE(mServer.RequestsFor("/files/S1_1.2.dmg").empty());
}

// An unforced launch only starts from a state that needs a download; a forced
// one starts whatever the state.
TEST_F(Commands, AnUnforcedLaunchNeedsADownloadableState)
{
    Publish("S1", 1000);
    UpdateManager& manager = Manager();
    manager.AddProduct("S1", "soft", "1.2");
    struct Case
    {
        ProductKey key;
        UpdateStatus status;
        std::string text;
    };
    manager.SetOnlineMode(false);
    manager.AddProduct("S3", "soft", "0.0");
    manager.SetOnlineMode(true);
    const std::vector<Case> cases = {
        {{"S1", "soft"}, kUpToDate, "up-to-date"},
        {{"S3", "soft"}, kUnknown, "unknown"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(StatusOf(c.key), c.status);
        EXPECT_FALSE(manager.LaunchDownload(c.key, false));
        EXPECT_EQ(StatusOf(c.key), c.status);
        EXPECT_TRUE(mLog.HasMessage("update_manager", "warning",
                                    " Attempt to launch download for " + manager.GetProduct(c.key).description.name +
                                        " (soft/" + c.key.first + ") but status is " + c.text));
    }

    // A forced launch of an up-to-date product downloads all the same.
    ASSERT_TRUE(manager.LaunchDownload(ProductKey("S1", "soft"), true));
    EXPECT_EQ(StatusOf({"S1", "soft"}), kDownloadInProgress);
    ASSERT_TRUE(TickUntil(manager, [&] { return StatusOf({"S1", "soft"}) != kDownloadInProgress; }));
    EXPECT_EQ(StatusOf({"S1", "soft"}), kInstallerAvailable);
    manager.ProcessState();
    EXPECT_EQ(StatusOf({"S1", "soft"}), kUpToDate) << "the next tick recomputes from the versions";
}

TEST_F(Commands, AnOsOutsideTheSupportedRangeIsNotDownloadedNorTicked)
{
    Release release = Publish("S1", 1000);
    UpdateManager& manager = Manager();
    // A minimum no OS reaches.
    std::string answer = ResourcesAnswer(release);
    answer.insert(answer.find("\"product_sku\""), "\"platform_min_version\":\"65000.0\",");
    mServer.Route(R"({"path": )" + Norvale::Test::FaultServer::Quote(ResourcePath("S1")) + R"(, "body": )" +
                  Norvale::Test::FaultServer::Quote(answer) + "}");
    const ProductKey key("S1", "soft");
    manager.AddProduct(key, "0.0");
    ASSERT_EQ(StatusOf(key), kOsNotSupported);
    mEvents->Clear();

    manager.ProcessState();
    EXPECT_TRUE(mEvents->Events().empty());
    EXPECT_FALSE(manager.LaunchDownload(key, false));
    EXPECT_EQ(StatusOf(key), kOsNotSupported);
    EXPECT_TRUE(mServer.RequestsFor("/files/S1_1.2.dmg").empty());
    EXPECT_TRUE(mLog.HasMessage(
        "update_manager", "warning",
        " Attempt to launch download for Product S1 (soft/S1) but status is latest update doesn't support this OS"));
}

TEST_F(Commands, LaunchInstallNeedsACompleteInstaller)
{
    Publish("S1", 20000);
    UpdateManager& manager = Manager();
    const ProductKey key("S1", "soft");
    manager.AddProduct(key, "0.0");

    EXPECT_FALSE(manager.LaunchInstall(key, true));
    EXPECT_EQ(StatusOf(key), kUpdateNeeded);
    EXPECT_TRUE(mLog.HasMessage("update_manager", "warning",
                                "Attempt to launch installer for Product S1 (S1) but installer is not available."));

    ASSERT_TRUE(manager.LaunchDownload(key, true));
    ASSERT_TRUE(TickUntil(manager, [&] { return StatusOf(key) == kInstallerAvailable; }));
    mEvents->Clear();

    EXPECT_TRUE(manager.LaunchInstall("S1", "soft", true));
    EXPECT_EQ(StatusOf(key), kInstallerStart);
    EXPECT_TRUE(mLog.HasMessage("update_manager", "info", "Launch download for Product S1 (S1)"));
    EXPECT_FALSE(manager.LaunchInstall(key, true)) << "already requested";
    EXPECT_TRUE(mEvents->Events().empty()) << "the request itself sends nothing";
}

TEST_F(Commands, IsDownloadingFollowsTheRunningTransferAndStopWaitsForIt)
{
    const Release release = Publish("S1", std::size_t{1024} * 1024, kVerySlow);
    UpdateManager& manager = Manager();
    const ProductKey key("S1", "soft");
    manager.AddProduct(key, "0.0");
    EXPECT_FALSE(manager.IsDownloading(key));

    ASSERT_TRUE(manager.LaunchDownload(key, true));
    ASSERT_TRUE(WaitFor([&] { return manager.IsDownloading("S1", "soft") && FileSize(FileOf(release)) > 0; }));

    EXPECT_TRUE(manager.StopDownload(key, true));
    EXPECT_FALSE(manager.IsDownloading(key));
    EXPECT_EQ(StatusOf(key), kDownloadInProgress);
    const int64_t partial = FileSize(FileOf(release));
    EXPECT_GT(partial, 0);
    EXPECT_LT(partial, 1024 * 1024);

    manager.ProcessState();
    EXPECT_EQ(StatusOf(key), kDownloadPaused);
    EXPECT_EQ(FileSize(FileOf(release)), partial) << "a stop keeps the partial file";
    EXPECT_TRUE(manager.StopDownload("S1", "soft", false)) << "nothing to stop is no failure";
}

TEST_F(Commands, LaunchDownloadOfAllStartsEveryDownloadableProduct)
{
    const Release a = Publish("A", 30000);
    const Release b = Publish("B", 40000);
    Publish("C", 1000);
    UpdateManager& manager = Manager();
    manager.AddProduct("A", "soft", "0.0");
    manager.AddProduct("B", "soft", "0.0");
    manager.AddProduct("C", "soft", "1.2");

    manager.LaunchDownload();

    EXPECT_EQ(StatusOf({"A", "soft"}), kDownloadInProgress);
    EXPECT_EQ(StatusOf({"B", "soft"}), kDownloadInProgress);
    EXPECT_EQ(StatusOf({"C", "soft"}), kUpToDate);
    ASSERT_TRUE(TickUntil(manager, [&] {
        return StatusOf({"A", "soft"}) == kInstallerAvailable && StatusOf({"B", "soft"}) == kInstallerAvailable;
    }));
    EXPECT_EQ(Norvale::Test::ReadFile(FileOf(a)), ContentOf(a));
    EXPECT_EQ(Norvale::Test::ReadFile(FileOf(b)), ContentOf(b));
}

// The download folder is created one level deep when its parent is there;
// otherwise the download is still launched and fails on its own.
TEST_F(Commands, TheDownloadFolderIsPreparedOneLevelDeep)
{
    Publish("S1", 5000);
    UpdateManager& manager = Manager();
    const ProductKey key("S1", "soft");
    manager.AddProduct(key, "0.0");

    struct Case
    {
        const char* label;
        fs::path folder;
        bool launched;
        bool created;
        UpdateStatus result;
    };
    Norvale::Test::WriteFile(mHome.Path() / "plain-file", "x");
    const std::string longName(300, 'n');
    const std::vector<Case> cases = {
        {"one level missing", mHome.Path() / "one", true, true, kInstallerAvailable},
        {"two levels missing", mHome.Path() / "two" / "levels", true, false, kDownloadError},
        {"parent is a file", mHome.Path() / "plain-file" / "sub", true, false, kDownloadError},
        {"name too long to check", mHome.Path() / longName, false, false, kUpdateNeeded},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        mLog.Clear();
        ASSERT_TRUE(manager.SetDownloadDirectory(c.folder.string() + "/"));
        ASSERT_TRUE(manager.CancelDownload(key) || !c.launched);
        ASSERT_EQ(manager.GetProduct(key).installer.GetFile(), c.folder / "S1_1.2.dmg");

        EXPECT_EQ(manager.LaunchDownload(key, false), c.launched);
        boost::system::error_code ec;
        EXPECT_EQ(fs::is_directory(c.folder, ec), c.created);
        if (c.launched)
        {
            ASSERT_TRUE(TickUntil(manager, [&] { return StatusOf(key) != kDownloadInProgress; }));
        }
        EXPECT_EQ(StatusOf(key), c.result);
        if (!c.launched)
        {
            const auto lines = mLog.Matching("Can't create download dir '\"" + c.folder.string() + "\"': ");
            ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(mLog.Messages());
            EXPECT_NE(lines[0].find("| error  |"), std::string::npos);
        }
    }
    EXPECT_FALSE(fs::exists(mHome.Path() / "two"));
}

// A cancel asked while the download is queued behind other work returns only
// once that download has ended, and the download never begins: nothing
// recreates the file the cancel deleted.
TEST_F(Commands, CancelOfADownloadThatHasNotBegunLeavesNoFile)
{
    const Release release = Publish("S1", 30000);
    UpdateManager& manager = Manager();
    const ProductKey key("S1", "soft");
    manager.AddProduct(key, "0.0");
    DownloaderBackgrounder& job = *manager.GetProduct(key).downloader;
    HeldWorker held(*job.mActive);
    ASSERT_TRUE(held.WaitUntilHeld());
    ASSERT_TRUE(manager.LaunchDownload(key, true));

    auto cancel = std::async(std::launch::async, [&] { return manager.CancelDownload(key); });
    EXPECT_EQ(cancel.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "the queued download has not ended yet";
    held.Release();
    ASSERT_EQ(cancel.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(cancel.get());

    // Whatever the worker does next has been done once a task sent now has run.
    std::promise<void> drained;
    job.mActive->Send([&drained] { drained.set_value(); });
    ASSERT_EQ(drained.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(fs::exists(FileOf(release)));
    EXPECT_TRUE(DownloadRequests(release).empty());
    EXPECT_EQ(JobStatusOf(key), DownloaderBackgrounder::kDownloadStopped);
    ASSERT_TRUE(TickUntil(manager, [&] { return StatusOf(key) == kUpdateNeeded; }));
}

// Makes a file impossible to delete while it lives: immutable for root, who
// deletes anything else; for anyone else its folder loses its write permission.
class Undeletable
{
public:
    explicit Undeletable(const fs::path& file) : mFile(file)
    {
        if (::geteuid() != 0)
        {
            fs::permissions(file.parent_path(), fs::owner_read | fs::owner_exe);
            mMade = true;
            return;
        }
        mMade = SetImmutable(true);
    }
    ~Undeletable()
    {
        if (!mMade)
            return;
        if (::geteuid() != 0)
            fs::permissions(mFile.parent_path(), fs::owner_all);
        else
            SetImmutable(false);
    }
    bool Made() const { return mMade; }

private:
    bool SetImmutable(bool on) const
    {
        const int fd = ::open(mFile.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done)
        {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return done;
    }

    fs::path mFile;
    bool mMade = false;
};

// A file that cannot be deleted makes the cancel fail, and the status is not
// worked out again from the files (which would turn the error into a pause).
TEST_F(Commands, CancelOfAFileThatCannotBeDeletedFailsAndKeepsTheStatus)
{
    const Release release = Publish("S1", 30000);
    // A checksum the bytes do not have: the download ends as an error with its file kept.
    Release wrong = release;
    wrong.checksum = std::string(32, '0');
    Announce(wrong);
    UpdateManager& manager = Manager();
    const ProductKey key("S1", "soft");
    manager.AddProduct(key, "0.0");
    ASSERT_TRUE(manager.LaunchDownload(key, true));
    ASSERT_TRUE(TickUntil(manager, [&] { return StatusOf(key) != kDownloadInProgress; }));
    ASSERT_EQ(StatusOf(key), kDownloadError);
    ASSERT_TRUE(fs::exists(FileOf(release)));
    {
        Undeletable undeletable(FileOf(release));
        if (!undeletable.Made())
            GTEST_SKIP() << "this file system cannot make a file undeletable";
        EXPECT_FALSE(manager.CancelDownload(key));
        EXPECT_EQ(StatusOf(key), kDownloadError);
        EXPECT_TRUE(fs::exists(FileOf(release)));
    }
    EXPECT_TRUE(manager.CancelDownload(key));
    EXPECT_FALSE(fs::exists(FileOf(release)));
    EXPECT_EQ(StatusOf(key), kUpdateNeeded);
}

} // namespace
