// The state machine tick by tick with real downloads from our fault server on
// 127.0.0.1 into a real download folder: progress, completion and its confirm
// file, pauses, resumes, cancels, failures, and downloads whose URL has no file name.
#include "tests/updatemanager/ManagerTestSupport.h"

#include "tests/support/HeldWorker.h"
#include "tests/support/Wait.h"
#include "updatemanager/src/resources/Installer.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>

using namespace ManagerTest;
using Norvale::Test::FaultServer;
using Norvale::Test::HeldWorker;
using Norvale::Test::Md5Hex;
using Norvale::Test::ReadFile;
using Norvale::Test::WaitFor;

namespace {

using StateProcessing = ManagerFixture;

// Publishes 256 KiB at kSlow so that several ticks see the transfer under way before it ends.
TEST_F(StateProcessing, ADownloadReportsProgressThenCompletesWithItsConfirmFile)
{
    const Release release = Publish("S1", std::size_t{256} * 1024, kSlow);
    UpdateManager& manager = Manager();
    const ProductKey key("S1", "soft");
    manager.AddProduct(key, "0.0");
    ASSERT_EQ(StatusOf(key), kUpdateNeeded);
    // Clearing here keeps AddProduct's events out, so the list holds only what the download and
    // its ticks report.
    mEvents->Clear();

    ASSERT_TRUE(manager.LaunchDownload(key, true));
    EXPECT_EQ(StatusOf(key), kDownloadInProgress);
    EXPECT_TRUE(mLog.HasMessage("update_manager", "info", " Launch download for Product S1 (soft/S1)"));
    EXPECT_TRUE(fs::is_directory(Downloads())) << "the download folder is created";

    ASSERT_TRUE(TickUntil(manager, [&] { return StatusOf(key) != kDownloadInProgress; }));

    EXPECT_EQ(StatusOf(key), kInstallerAvailable);
    const auto events = mEvents->Events();
    // At least one running report, the finished report and the final change must be there, and the
    // transfer must be seen more than once.
    ASSERT_GE(events.size(), 4u) << ::testing::PrintToString(events);
    EXPECT_EQ(events[events.size() - 2], "progress S1/soft 100 1");
    EXPECT_EQ(events.back(), "changed S1/soft");
    const auto progress = mEvents->Progress();
    // Each event except the final "changed" has a progress record, so the records line up with the
    // events one for one.
    ASSERT_EQ(progress.size(), events.size() - 1);
    double last = 0.0;
    // The loop stops before the last record, which is the finished one and uses another scale.
    for (std::size_t n = 0; n + 1 < progress.size(); ++n)
    {
        EXPECT_FALSE(progress[n].finished);
        EXPECT_EQ(progress[n].sku, "S1");
        EXPECT_EQ(progress[n].type, "soft");
        // Running reports never go backwards.
        EXPECT_GE(progress[n].progress, last);
        EXPECT_LE(progress[n].progress, 1.0);
        last = progress[n].progress;
    }
    EXPECT_TRUE(progress.back().finished);
    // The finished report carries 100 while the running ones stay within 0 to 1, so the two cases
    // use different scales.
    EXPECT_EQ(progress.back().progress, 100.0);
    EXPECT_GT(last, 0.0) << "some tick saw the transfer under way";
    EXPECT_LT(progress.front().progress, 1.0) << "some tick saw the transfer before its end";

    EXPECT_TRUE(
        mLog.HasMessage("update_manager", "info", StateLine("S1", "download in progress", "installer available")));
    // The file on disk must match the published content byte for byte.
    EXPECT_EQ(ReadFile(FileOf(release)), ContentOf(release));
    const fs::path confirm = manager.GetProduct(key).installer.GetConfirmFile();
    // The confirm file sits beside the installer under the same name plus ".confirm".
    EXPECT_EQ(confirm, fs::path(FileOf(release).string() + ".confirm"));
    boost::property_tree::ptree recorded;
    // The confirm file is JSON; reading the fields as strings compares their text with the
    // release's size and checksum.
    boost::property_tree::read_json(confirm.string(), recorded);
    EXPECT_EQ(recorded.get<std::string>("size"), std::to_string(release.size));
    EXPECT_EQ(recorded.get<std::string>("checksum"), release.checksum);

    // Later ticks recompute from the disk and find nothing new to report.
    mEvents->Clear();
    // Three ticks with nothing changed on disk must neither change the status nor emit anything.
    for (int n = 0; n < 3; ++n)
        manager.ProcessState();
    EXPECT_EQ(StatusOf(key), kInstallerAvailable);
    EXPECT_TRUE(mEvents->Events().empty());
}

// 1 MiB at kVerySlow keeps the transfer running long enough for the cancel to catch it halfway.
TEST_F(StateProcessing, ACancelDuringTheDownloadPausesThenNeedsTheUpdateAgain)
{
    const Release release = Publish("S1", std::size_t{1024} * 1024, kVerySlow);
    UpdateManager& manager = Manager();
    const ProductKey key("S1", "soft");
    manager.AddProduct(key, "0.0");
    ASSERT_TRUE(manager.LaunchDownload(key, true));
    // Waiting for bytes on disk makes sure the cancel interrupts a transfer that has started
    // writing.
    ASSERT_TRUE(WaitFor([&] { return manager.IsDownloading(key) && FileSize(FileOf(release)) > 0; }));
    mEvents->Clear();

    // The cancel removes the partial file and stops the job at once but leaves the status change
    // to the ticks.
    EXPECT_TRUE(manager.CancelDownload(key));

    EXPECT_FALSE(fs::exists(FileOf(release)));
    EXPECT_FALSE(manager.IsDownloading(key));
    EXPECT_EQ(StatusOf(key), kDownloadInProgress) << "a cancel leaves the running state to the next tick";
    EXPECT_TRUE(mLog.HasMessage("update_manager", "info", "Stop download for Product S1 (S1)"));

    // The first tick sees the stopped job and pauses; the second moves the paused product with no
    // file back to needing the update.
    manager.ProcessState();
    EXPECT_EQ(StatusOf(key), kDownloadPaused);
    EXPECT_TRUE(mLog.HasMessage("update_manager", "info", StateLine("S1", "download in progress", "download paused")));

    manager.ProcessState();
    EXPECT_EQ(StatusOf(key), kUpdateNeeded);
    EXPECT_TRUE(mLog.HasMessage("update_manager", "info", StateLine("S1", "download paused", "update needed")));
    // Each of the two transitions emits exactly one change and no progress report follows the
    // cancel.
    EXPECT_EQ(mEvents->Events(), (std::vector<std::string>{"changed S1/soft", "changed S1/soft"}));
    EXPECT_FALSE(fs::exists(FileOf(release)));
}

TEST_F(StateProcessing, AForcedLaunchOnACompleteInstallerDownloadsAgainFromTheStart)
{
    // No pace argument, so this download is not slowed down.
    const Release release = Publish("S1", std::size_t{64} * 1024);
    UpdateManager& manager = Manager();
    const ProductKey key("S1", "soft");
    manager.AddProduct(key, "0.0");
    ASSERT_TRUE(manager.LaunchDownload(key, true));
    ASSERT_TRUE(TickUntil(manager, [&] { return StatusOf(key) == kInstallerAvailable; }));
    const fs::path confirm = manager.GetProduct(key).installer.GetConfirmFile();
    ASSERT_TRUE(fs::exists(confirm));

    // Without force a complete installer is refused with a warning, and the request count shows
    // nothing reached the server.
    EXPECT_FALSE(manager.LaunchDownload(key, false));
    EXPECT_TRUE(
        mLog.HasMessage("update_manager", "warning",
                        " Attempt to launch download for Product S1 (soft/S1) but status is installer available"));
    EXPECT_EQ(DownloadRequests(release).size(), 1u);

    // The forced launch deletes the old confirm file at once, before any tick.
    ASSERT_TRUE(manager.LaunchDownload(key, true));
    EXPECT_FALSE(fs::exists(confirm)) << "the old confirm file goes with the old download";
    EXPECT_EQ(StatusOf(key), kDownloadInProgress);
    ASSERT_TRUE(TickUntil(manager, [&] { return StatusOf(key) != kDownloadInProgress; }));

    EXPECT_EQ(StatusOf(key), kInstallerAvailable);
    const auto requests = DownloadRequests(release);
    ASSERT_EQ(requests.size(), 2u);
    // The second request has no Range header, so the forced download starts again at byte 0 and
    // does not resume.
    EXPECT_FALSE(requests[1].Has("Range")) << requests[1].Header("Range");
    EXPECT_EQ(ReadFile(FileOf(release)), ContentOf(release));
    EXPECT_TRUE(fs::exists(confirm));
}

TEST_F(StateProcessing, AnInterruptedDownloadPausesAndResumesFromThePartialFile)
{
    // The server cuts the first response after 100000 of 300000 bytes and serves the second one
    // whole.
    const Release release = Publish("S1", 300000, R"("responses": [{"cut_after": 100000}, {}])");
    UpdateManager& manager = Manager();
    const ProductKey key("S1", "soft");
    manager.AddProduct(key, "0.0");
    ASSERT_TRUE(manager.LaunchDownload(key, true));

    ASSERT_TRUE(TickUntil(manager, [&] { return StatusOf(key) != kDownloadInProgress; }));
    EXPECT_EQ(StatusOf(key), kDownloadPaused);
    EXPECT_TRUE(mLog.HasMessage("update_manager", "info", StateLine("S1", "download in progress", "download paused")));
    // The partial file must hold some but not all of the bytes so that the resume below has
    // something to continue.
    const int64_t partial = FileSize(FileOf(release));
    ASSERT_GT(partial, 0);
    ASSERT_LT(partial, 300000);

    mEvents->Clear();
    // A tick on the paused product records the partial size as the starting position without
    // changing state or emitting events.
    manager.ProcessState();
    EXPECT_EQ(StatusOf(key), kDownloadPaused);
    EXPECT_EQ(manager.GetProduct(key).installer.GetStartingPosition(), static_cast<uint64_t>(partial));
    EXPECT_TRUE(mEvents->Events().empty());

    // A paused product is relaunched without force.
    ASSERT_TRUE(manager.LaunchDownload(key, false));
    ASSERT_TRUE(TickUntil(manager, [&] { return StatusOf(key) != kDownloadInProgress; }));

    EXPECT_EQ(StatusOf(key), kInstallerAvailable);
    const auto requests = DownloadRequests(release);
    ASSERT_EQ(requests.size(), 2u);
    // The resumed request asks for the bytes from the partial size on, for example "bytes=100000-"
    // when the cut left 100000 bytes.
    EXPECT_EQ(requests[1].Header("Range"), "bytes=" + std::to_string(partial) + "-");
    EXPECT_EQ(ReadFile(FileOf(release)), ContentOf(release));
}

TEST_F(StateProcessing, AFailedCheckIsADownloadErrorAndARelaunchStartsOver)
{
    // The release is published with its true checksum, then announced again with another one so
    // the finished file fails the check.
    Release release = Publish("S1", 50000);
    release.checksum = Md5Hex("something else");
    Announce(release);
    UpdateManager& manager = Manager();
    const ProductKey key("S1", "soft");
    manager.AddProduct(key, "0.0");
    ASSERT_TRUE(manager.LaunchDownload(key, true));
    mEvents->Clear();

    ASSERT_TRUE(TickUntil(manager, [&] { return StatusOf(key) != kDownloadInProgress; }));
    EXPECT_EQ(StatusOf(key), kDownloadError);
    EXPECT_TRUE(mLog.HasMessage("update_manager", "info", StateLine("S1", "download in progress", "download error")));
    // Either no progress was reported or the last report is not a finished one: a failed check
    // never reports completion.
    EXPECT_TRUE(mEvents->Progress().empty() || !mEvents->Progress().back().finished);
    EXPECT_EQ(mEvents->Events().back(), "changed S1/soft");
    // A failed check writes no confirm file.
    EXPECT_FALSE(fs::exists(manager.GetProduct(key).installer.GetConfirmFile()));

    // Ticks leave an error alone.
    mEvents->Clear();
    manager.ProcessState();
    EXPECT_EQ(StatusOf(key), kDownloadError);
    EXPECT_TRUE(mEvents->Events().empty());

    // An error is relaunched without force, from an empty file.
    ASSERT_TRUE(manager.LaunchDownload(key, false));
    ASSERT_TRUE(TickUntil(manager, [&] { return StatusOf(key) != kDownloadInProgress; }));
    const auto requests = DownloadRequests(release);
    ASSERT_EQ(requests.size(), 2u);
    // No Range header and a 50000-byte file show the relaunch started from scratch instead of
    // appending to the failed file.
    EXPECT_FALSE(requests[1].Has("Range"));
    EXPECT_EQ(FileSize(FileOf(release)), 50000);
}

// A confirm file that cannot be written fails that product's download; the same
// tick still processes the products after it.
TEST_F(StateProcessing, AConfirmFileThatCannotBeWrittenFailsOnlyItsProduct)
{
    const Release a = Publish("A", 40000);
    const Release b = Publish("B", 50000);
    UpdateManager& manager = Manager();
    const ProductKey keyA("A", "soft");
    const ProductKey keyB("B", "soft");
    manager.AddProduct(keyA, "0.0");
    manager.AddProduct(keyB, "0.0");
    ASSERT_TRUE(manager.LaunchDownload(keyA, true));
    ASSERT_TRUE(manager.LaunchDownload(keyB, true));
    // Both jobs finish before any tick, so the single ProcessState below handles both completions.
    ASSERT_TRUE(WaitFor([&] {
        return JobStatusOf(keyA) == DownloaderBackgrounder::kDownloadCompleted &&
               JobStatusOf(keyB) == DownloaderBackgrounder::kDownloadCompleted;
    }));
    // A directory where A's confirm file goes: no file can be written there, as root neither.
    const fs::path blocked = manager.GetProduct(keyA).installer.GetConfirmFile();
    fs::create_directory(blocked);
    // The file inside lets the last checks show that the failure deleted nothing of the blocking
    // directory.
    Norvale::Test::WriteFile(blocked / "inside", "x");
    mEvents->Clear();

    EXPECT_NO_THROW(manager.ProcessState());

    EXPECT_EQ(StatusOf(keyA), kDownloadError);
    EXPECT_EQ(StatusOf(keyB), kInstallerAvailable);
    EXPECT_TRUE(fs::exists(manager.GetProduct(keyB).installer.GetConfirmFile()));
    // A's change comes before B's progress and change, so A's failure does not stop the same tick
    // from reaching B.
    EXPECT_EQ(mEvents->Events(),
              (std::vector<std::string>{"changed A/soft", "progress B/soft 100 1", "changed B/soft"}));
    const auto reasons = mLog.Matching("Could not confirm the download of product A (soft) in ");
    ASSERT_EQ(reasons.size(), 1u) << ::testing::PrintToString(mLog.Messages());
    // The logged reason carries the error level column and the quoted blocked path.
    EXPECT_NE(reasons[0].find("| error  |"), std::string::npos) << reasons[0];
    EXPECT_NE(reasons[0].find('"' + blocked.string() + '"'), std::string::npos) << reasons[0];
    EXPECT_TRUE(mLog.HasMessage("update_manager", "info", StateLine("A", "download in progress", "download error")));
    EXPECT_TRUE(fs::exists(blocked / "inside")) << "nothing of the blocking directory is removed";
    EXPECT_EQ(ReadFile(FileOf(a)), ContentOf(a));
}

TEST_F(StateProcessing, AConfirmFileInAReadOnlyFolderFailsTheDownloadWithoutThrowing)
{
    // Read-only permissions do not stop root, so the test has nothing to show there and is
    // skipped.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes into read-only folders; the blocked confirm path test covers the failed write";
    const Release release = Publish("S1", 30000);
    UpdateManager& manager = Manager();
    const ProductKey key("S1", "soft");
    manager.AddProduct(key, "0.0");
    ASSERT_TRUE(manager.LaunchDownload(key, true));
    ASSERT_TRUE(WaitFor([&] { return JobStatusOf(key) == DownloaderBackgrounder::kDownloadCompleted; }));
    // Owner read and execute only: the folder can be entered and listed but no confirm file can be
    // created in it.
    fs::permissions(Downloads(), fs::owner_read | fs::owner_exe);
    mEvents->Clear();

    EXPECT_NO_THROW(manager.ProcessState());

    // Write access comes back straight after the tick, so the checks and the fixture's cleanup run
    // on a writable folder.
    fs::permissions(Downloads(), fs::owner_all);
    EXPECT_EQ(StatusOf(key), kDownloadError);
    EXPECT_EQ(mEvents->Events(), (std::vector<std::string>{"changed S1/soft"}));
    EXPECT_TRUE(mLog.Contains("Could not confirm the download of product S1 (soft) in "));
    EXPECT_FALSE(fs::exists(manager.GetProduct(key).installer.GetConfirmFile()));
}

TEST_F(StateProcessing, ANewPermalinkDuringTheDownloadRetargetsTheProductWhenItEnds)
{
    const Release first = Publish("S1", std::size_t{256} * 1024, kSlow, "1.2");
    UpdateManager& manager = Manager();
    const ProductKey key("S1", "soft");
    manager.AddProduct(key, "0.0");
    ASSERT_TRUE(manager.LaunchDownload(key, true));
    // The new release is published only once the first download is running, so the change arrives
    // mid-transfer.
    ASSERT_TRUE(WaitFor([&] { return manager.IsDownloading(key); }));

    const Release second = Publish("S1", 1000, "", "1.3");
    // Update takes the new permalink into the description at once but leaves the running installer
    // on its old URL.
    manager.Update(key);
    EXPECT_EQ(manager.GetProduct(key).description.permalink, second.permalink);
    EXPECT_EQ(manager.GetProduct(key).installer.GetDownloadURL(), first.permalink) << "not while downloading";
    EXPECT_EQ(StatusOf(key), kDownloadInProgress);
    mEvents->Clear();

    ASSERT_TRUE(TickUntil(manager, [&] { return StatusOf(key) != kDownloadInProgress; }));

    // When the old download ends the product needs the update again instead of offering the old
    // installer.
    EXPECT_EQ(StatusOf(key), kUpdateNeeded);
    EXPECT_EQ(manager.GetProduct(key).installer.GetDownloadURL(), second.permalink);
    EXPECT_EQ(manager.GetProduct(key).installer.GetFile(), FileOf(second));
    EXPECT_TRUE(mLog.HasMessage("update_manager", "info", StateLine("S1", "download in progress", "update needed")));
    const auto events = mEvents->Events();
    ASSERT_GE(events.size(), 3u);
    // The last three events are the finished report, a list event and the product change.
    EXPECT_EQ(std::vector<std::string>(events.end() - 3, events.end()),
              (std::vector<std::string>{"progress S1/soft 100 1", "list", "changed S1/soft"}));
    // The finished old download is still confirmed before the product is retargeted.
    EXPECT_TRUE(fs::exists(FileOf(first).string() + ".confirm")) << "the finished download was confirmed";
}

TEST_F(StateProcessing, APausedProductKeepsItsFileUntilTheDownloadIsCancelled)
{
    const Release first = Publish("S1", std::size_t{1024} * 1024, kVerySlow, "1.2");
    UpdateManager& manager = Manager();
    const ProductKey key("S1", "soft");
    manager.AddProduct(key, "0.0");
    ASSERT_TRUE(manager.LaunchDownload(key, true));
    ASSERT_TRUE(WaitFor([&] { return manager.IsDownloading(key) && FileSize(FileOf(first)) > 0; }));

    const fs::path other = mHome.Path() / "other";
    // The same folder, written with a trailing slash, is accepted during a download while a
    // different folder is refused.
    EXPECT_TRUE(manager.SetDownloadDirectory(mHome.Path().string() + "/Downloads/")) << "the same folder";
    EXPECT_FALSE(manager.SetDownloadDirectory(other.string())) << "not during a download";
    // As with a cancel, the stop leaves the status to the next tick, which pauses the product.
    EXPECT_TRUE(manager.StopDownload(key, true));
    EXPECT_EQ(StatusOf(key), kDownloadInProgress);
    manager.ProcessState();
    ASSERT_EQ(StatusOf(key), kDownloadPaused);

    // Neither a new permalink nor a new folder moves a paused download.
    const Release second = Publish("S1", 1000, "", "1.3");
    manager.Update(key);
    EXPECT_EQ(manager.GetProduct(key).installer.GetDownloadURL(), first.permalink);
    // The new folder is accepted once the product is paused, yet the paused product keeps its old
    // file path.
    EXPECT_TRUE(manager.SetDownloadDirectory(other.string()));
    EXPECT_EQ(manager.GetProduct(key).installer.GetFile(), FileOf(first));
    EXPECT_EQ(StatusOf(key), kDownloadPaused);

    // Unlike a cancel during a running transfer, cancelling a paused product sets the status to
    // needing the update at once.
    EXPECT_TRUE(manager.CancelDownload(key));
    EXPECT_FALSE(fs::exists(FileOf(first)));
    EXPECT_EQ(StatusOf(key), kUpdateNeeded);
    manager.Update(key);
    EXPECT_EQ(manager.GetProduct(key).installer.GetDownloadURL(), second.permalink);
    // After the cancel, Update moves the product to the new permalink and into the new folder.
    EXPECT_EQ(manager.GetProduct(key).installer.GetFile(), other / "S1_1.3.dmg");
}

// URLs whose last segment is no file name point the product at the download
// folder itself; nothing may then be written or deleted outside of it, nor the
// folder itself.
TEST_F(StateProcessing, AUrlWithoutAFileNameNeitherWritesNorDeletesOutsideTheFolder)
{
    // Each tail gives a URL whose last segment names no file.
    for (const std::string tail : {"/files/", "/files/..", "/files/."})
    {
        SCOPED_TRACE(tail);
        // Every round starts from an empty download folder and a known file beside it, so
        // leftovers of an earlier round cannot mask a write.
        fs::remove_all(Downloads());
        fs::create_directory(Downloads());
        Norvale::Test::WriteFile(mHome.Path() / "home.txt", "mine");
        // The release is built by hand and only announced, not published.
        Release release;
        release.sku = "S1";
        release.name = "Product S1";
        release.permalink = mServer.Url(tail);
        release.size = 10;
        release.checksum = Md5Hex("0123456789");
        Announce(release);
        UpdateManager& manager = Manager();
        const ProductKey key("S1", "soft");
        manager.AddProduct(key, "0.0");
        // The installer file is the download folder itself, with a trailing slash.
        EXPECT_EQ(manager.GetProduct(key).installer.GetFile().string(), Downloads().string() + "/");

        // Cancelling refuses to delete the folder and logs that it is not removing it.
        EXPECT_FALSE(manager.CancelDownload(key)) << "the folder is not an installer file";
        EXPECT_TRUE(fs::is_directory(Downloads()));
        EXPECT_TRUE(mLog.Contains("Not removing "));

        ASSERT_TRUE(manager.LaunchDownload(key, true));
        ASSERT_TRUE(TickUntil(manager, [&] { return StatusOf(key) != kDownloadInProgress; }));
        // The download fails instead of writing anywhere.
        EXPECT_EQ(StatusOf(key), kDownloadError);

        EXPECT_TRUE(fs::is_directory(Downloads()));
        EXPECT_TRUE(fs::is_empty(Downloads())) << "nothing written into the folder";
        std::vector<std::string> home;
        for (const auto& entry : fs::directory_iterator(mHome.Path()))
            home.push_back(entry.path().filename().string());
        std::sort(home.begin(), home.end());
        // The home folder must still hold just the download folder and the file written before.
        EXPECT_EQ(home, (std::vector<std::string>{"Downloads", "home.txt"})) << "nothing written beside it";
        EXPECT_EQ(ReadFile(mHome.Path() / "home.txt"), "mine");
    }
}

// While the job waits in its queue (its status 0) a tick changes nothing and
// the product does not count as downloading; the job status 3, which the job
// never sets itself, pauses the product as 2 does.
TEST_F(StateProcessing, AQueuedJobChangesNothingAndJobStatus3Pauses)
{
    Publish("S1", 30000);
    UpdateManager& manager = Manager();
    const ProductKey key("S1", "soft");
    manager.AddProduct(key, "0.0");
    DownloaderBackgrounder& job = *manager.GetProduct(key).downloader;
    // Holding job.mActive keeps the launched job waiting in its queue; the hold is confirmed
    // before the launch so the job cannot start first.
    HeldWorker held(*job.mActive);
    ASSERT_TRUE(held.WaitUntilHeld());
    ASSERT_TRUE(manager.LaunchDownload(key, true));
    mEvents->Clear();
    // The log is cleared too, so the check below sees only what the ticks wrote.
    mLog.Clear();

    for (int tick = 0; tick < 3; ++tick)
        manager.ProcessState();

    EXPECT_EQ(JobStatusOf(key), DownloaderBackgrounder::kDownloadIdle);
    EXPECT_FALSE(manager.IsDownloading(key));
    EXPECT_EQ(StatusOf(key), kDownloadInProgress);
    EXPECT_TRUE(mEvents->Events().empty()) << ::testing::PrintToString(mEvents->Events());
    EXPECT_TRUE(mLog.Lines().empty()) << ::testing::PrintToString(mLog.Lines());

    // Setting the status by hand gives the tick a value that only this test produces.
    job.mStatus = 3;
    manager.ProcessState();
    EXPECT_EQ(StatusOf(key), kDownloadPaused);
    EXPECT_EQ(mEvents->Events(), (std::vector<std::string>{"changed S1/soft"}));
    EXPECT_TRUE(mLog.HasMessage("update_manager", "info", StateLine("S1", "download in progress", "download paused")));
    // No request for the file reached the server, so the job never ran while held.
    EXPECT_TRUE(mServer.RequestsFor("/files/S1_1.2.dmg").empty());
}

} // namespace
