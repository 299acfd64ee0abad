// DownloaderBackgrounder: whole download jobs on the worker thread against nginx
// and the fault server, with the file on disk, the status and the log lines.
#include "updatemanager/src/resources/Downloader.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/FaultServer.h"
#include "tests/support/HeldWorker.h"
#include "tests/support/LogCapture.h"
#include "tests/support/NginxServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/Wait.h"

#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <future>

using Norvale::UpdateManager::DownloaderBackgrounder;
using namespace Norvale::Test;

namespace {

using Job = DownloaderBackgrounder;

// Waits until every task queued so far on the job's worker has run.
void Finish(Job& job)
{
    std::promise<void> done;
    auto future = done.get_future();
    job.mActive->Send([&done] { done.set_value(); });
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

std::string Quoted(const std::string& path)
{
    return "\"" + path + "\"";
}

class Downloader : public ::testing::Test
{
protected:
    Downloader()
        : mLog({"download", "web"})
        , mBody(PatternBytes(200000, 9))
        , mChecksum(Md5Hex(mBody))
        , mTarget(mDir / "installer.dmg")
    {
        WriteFile(mDocs.Path() / "installer.dmg", mBody);
    }

    NginxServer& Nginx()
    {
        if (!mNginx)
            mNginx.reset(new NginxServer(mDocs.Path().string()));
        return *mNginx;
    }

    FaultServer& Faults()
    {
        if (!mFaults)
            mFaults.reset(new FaultServer());
        return *mFaults;
    }

    void ServeFault(const std::string& path, const std::string& extra)
    {
        Faults().Route("{\"path\": " + FaultServer::Quote(path) +
                       ", \"body_file\": " + FaultServer::Quote((mDocs.Path() / "installer.dmg").string()) +
                       (extra.empty() ? "" : ", " + extra) + "}");
    }

    Job::Data MakeData(const std::string& url, int64_t start = 0, const std::string& checksum = "")
    {
        Job::Data data;
        data.mUrl = url;
        data.mPath = mTarget;
        data.mExpectedChecksum = checksum.empty() ? mChecksum : checksum;
        data.mExpectedSize = static_cast<int64_t>(mBody.size());
        data.mStartingPosition = start;
        return data;
    }

    int Run(Job& job, const Job::Data& data)
    {
        job.StartDownload(data);
        Finish(job);
        return job.mStatus;
    }

    std::string File() const { return ReadFile(mTarget); }

    TempDir mDir;
    TempDir mDocs;
    LogCapture mLog;
    std::string mBody;
    std::string mChecksum;
    std::string mTarget;
    std::unique_ptr<NginxServer> mNginx;
    std::unique_ptr<FaultServer> mFaults;
};

TEST_F(Downloader, FreshDownloadIsVerifiedAndLogged)
{
    Job job("soft/SKU-1");
    const std::string url = Nginx().Url("/installer.dmg");
    EXPECT_EQ(Run(job, MakeData(url)), Job::kDownloadCompleted);
    EXPECT_EQ(File(), mBody);
    EXPECT_EQ(job.mChecksum, mChecksum);
    EXPECT_DOUBLE_EQ(job.mProgress, 1.0);
    EXPECT_EQ(job.mTotal, static_cast<int64_t>(mBody.size()));
    EXPECT_EQ(job.mPosition, static_cast<int64_t>(mBody.size()));
    EXPECT_TRUE(job.HasStopped());
    EXPECT_EQ(job.LastError(), "");
    EXPECT_TRUE(mLog.HasMessage("download", "info",
                                "HttpDownload Start " + url + " -> " + Quoted(mTarget) +
                                    " (expected size: 200000, checksum: " + mChecksum));
    EXPECT_TRUE(mLog.HasMessage("download", "info", "Download complete (" + Quoted(mTarget) + ")"));
    EXPECT_TRUE(mLog.HasMessage("download", "debug", "Checksum : '" + mChecksum + "'. Expected: '" + mChecksum + "'"));
    EXPECT_TRUE(mLog.HasMessage("download", "debug", "ActiveDownloader Start Threadsoft/SKU-1"));
}

TEST_F(Downloader, ResumesOnlyWhenTheOffsetIsTheFileSize)
{
    Job job("resume");
    const std::string url = Nginx().Url("/installer.dmg");

    WriteFile(mTarget, mBody.substr(0, 1000));
    EXPECT_EQ(Run(job, MakeData(url, 1000)), Job::kDownloadCompleted);
    EXPECT_EQ(File(), mBody);
    EXPECT_TRUE(Nginx().WaitForAccessLog("206 199000 \"bytes=1000-\"")) << Nginx().AccessLog();

    // An offset that is not the file's size starts over from an empty file.
    WriteFile(mTarget, std::string(1000, 'x'));
    EXPECT_EQ(Run(job, MakeData(url, 999)), Job::kDownloadCompleted);
    EXPECT_EQ(File(), mBody);
    EXPECT_TRUE(Nginx().WaitForAccessLog("200 200000 \"-\"")) << Nginx().AccessLog();
    EXPECT_EQ(Nginx().AccessLog().find("bytes=999-"), std::string::npos);
}

TEST_F(Downloader, CompletedFileResumedAgainIsVerifiedWithoutMovingBytes)
{
    Job job("again");
    WriteFile(mTarget, mBody);
    EXPECT_EQ(Run(job, MakeData(Nginx().Url("/installer.dmg"), static_cast<int64_t>(mBody.size()))),
              Job::kDownloadCompleted);
    EXPECT_EQ(File(), mBody);
    EXPECT_EQ(job.mChecksum, mChecksum);
    EXPECT_TRUE(Nginx().WaitForAccessLog(" 416 "));
}

TEST_F(Downloader, RefusalsFailAndConnectionFailuresPause)
{
    Job job("fail");
    EXPECT_EQ(Run(job, MakeData(Nginx().Url("/missing.dmg"))), Job::kDownloadFailed);
    EXPECT_EQ(job.LastError(), "HTTP status 404 Not Found");
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(FreePort()) + "/installer.dmg";
    EXPECT_EQ(Run(job, MakeData(nowhere)), Job::kDownloadStopped);
    EXPECT_EQ(job.LastError().rfind("connection failed: ", 0), 0u) << job.LastError();
    // The "Download complete" line is written whatever the outcome.
    EXPECT_EQ(mLog.Matching("Download complete (").size(), 2u);
}

// A connection cut in the middle of the body pauses the job; starting again
// from the file's size resumes and completes it.
TEST_F(Downloader, CutTransferPausesAndResumesToCompletion)
{
    ServeFault("/installer.dmg", "\"responses\": [{\"cut_after\": 70000}, {}]");
    Job job("cut");
    const std::string url = Faults().Url("/installer.dmg");
    EXPECT_EQ(Run(job, MakeData(url)), Job::kDownloadStopped);
    EXPECT_EQ(job.LastError(), "the answer broke off after 70000 bytes");
    EXPECT_EQ(File(), mBody.substr(0, 70000));
    EXPECT_TRUE(mLog.Matching("Checksum : ").empty()); // no check after a pause

    EXPECT_EQ(Run(job, MakeData(url, 70000)), Job::kDownloadCompleted);
    EXPECT_EQ(File(), mBody);
    const auto requests = Faults().RequestsFor("/installer.dmg");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].Header("Range"), "bytes=70000-");
}

TEST_F(Downloader, StopDuringASlowTransferPausesAndKeepsThePartialFile)
{
    ServeFault("/installer.dmg", "\"throttle\": {\"bytes\": 8192, \"interval_ms\": 20}");
    Job job("stop");
    job.StartDownload(MakeData(Faults().Url("/installer.dmg")));
    ASSERT_TRUE(WaitFor([&] { return job.mProgress > 0.0 && job.mStatus == Job::kDownloading; }));
    job.StopDownload(true); // returns once the task has finished
    EXPECT_EQ(job.mStatus, Job::kDownloadStopped);
    EXPECT_EQ(job.LastError(), "stopped on request");
    const auto size = boost::filesystem::file_size(mTarget);
    EXPECT_GT(size, 0u);
    EXPECT_LT(size, mBody.size());
    EXPECT_EQ(File(), mBody.substr(0, size));
    EXPECT_TRUE(mLog.HasMessage("download", "info", "Download complete (" + Quoted(mTarget) + ")"));
    EXPECT_TRUE(mLog.Matching("Checksum : ").empty());
    EXPECT_TRUE(mLog.Matching("No expected checksum").empty());
}

TEST_F(Downloader, StopAskedBeforeTheDownloadBeginsIsHonoured)
{
    ServeFault("/installer.dmg", "");
    WriteFile(mTarget, mBody.substr(0, 1000));
    Job job("early-stop");
    HeldWorker held(*job.mActive);
    job.StartDownload(MakeData(Faults().Url("/installer.dmg"), 1000));
    job.StopDownload(false);
    EXPECT_EQ(job.mStatus, Job::kDownloadIdle) << "queued, not begun";
    held.Release();
    Finish(job);

    EXPECT_EQ(job.mStatus, Job::kDownloadStopped);
    EXPECT_EQ(job.LastError(), "stopped before it began");
    EXPECT_TRUE(Faults().RequestsFor("/installer.dmg").empty());
    EXPECT_EQ(File(), mBody.substr(0, 1000)) << "the partial file stays for a resume";
    EXPECT_TRUE(mLog.Matching("HttpDownload Start").empty());

    // The stop was for that download only: the next one runs to its end.
    EXPECT_EQ(Run(job, MakeData(Faults().Url("/installer.dmg"), 1000)), Job::kDownloadCompleted);
    EXPECT_EQ(File(), mBody);
}

// A waiting stop (as a cancel makes before deleting the file) returns only once
// the download queued before it has ended, so nothing writes the file after.
TEST_F(Downloader, WaitingStopOutlastsADownloadThatHasNotBegun)
{
    ServeFault("/installer.dmg", "");
    Job job("cancel");
    HeldWorker held(*job.mActive);
    ASSERT_TRUE(held.WaitUntilHeld());
    job.StartDownload(MakeData(Faults().Url("/installer.dmg")));
    auto stop = std::async(std::launch::async, [&job] { job.StopDownload(true); });
    EXPECT_EQ(stop.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "the queued download has not ended yet";
    held.Release();
    ASSERT_EQ(stop.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    boost::filesystem::remove(mTarget);
    Finish(job);

    EXPECT_FALSE(boost::filesystem::exists(mTarget));
    EXPECT_TRUE(Faults().RequestsFor("/installer.dmg").empty());
    EXPECT_EQ(job.mStatus, Job::kDownloadStopped);
}

// A stop that saw the transfer still running but lands after the download has
// ended must not stop the next download.
TEST_F(Downloader, StopLandingAfterTheDownloadEndedDoesNotStopTheNextOne)
{
    ServeFault("/installer.dmg", "");
    Job job("late-stop");
    EXPECT_EQ(Run(job, MakeData(Faults().Url("/installer.dmg"))), Job::kDownloadCompleted);
    // The status as the stopping thread read it, an instant before the end.
    job.mStatus = Job::kDownloading;
    job.StopDownload(false);
    job.mStatus = Job::kDownloadCompleted;
    job.StopDownload(false);

    boost::filesystem::remove(mTarget);
    EXPECT_EQ(Run(job, MakeData(Faults().Url("/installer.dmg"))), Job::kDownloadCompleted);
    EXPECT_EQ(File(), mBody);
}

// A download that ends while a newer one waits behind it does not speak for
// the job: the status stays "queued" until the newer one begins.
TEST_F(Downloader, AnOlderDownloadEndingLateLeavesTheNewerOnesStatus)
{
    ServeFault("/installer.dmg", "\"throttle\": {\"bytes\": 16384, \"interval_ms\": 20}");
    Job job("superseded");
    job.StartDownload(MakeData(Faults().Url("/installer.dmg")));
    ASSERT_TRUE(WaitFor([&] { return job.mStatus == Job::kDownloading; }));
    HeldWorker held(*job.mActive);
    Job::Data second = MakeData(Faults().Url("/installer.dmg"));
    second.mPath = (mDir.Path() / "second.dmg").string();
    job.StartDownload(second);
    ASSERT_TRUE(held.WaitUntilHeld()); // the first download has ended

    EXPECT_EQ(job.mStatus, Job::kDownloadIdle);
    EXPECT_EQ(File(), mBody);
    held.Release();
    Finish(job);
    EXPECT_EQ(job.mStatus, Job::kDownloadCompleted);
    EXPECT_EQ(ReadFile(second.mPath), mBody);
}

// Without Content-Length the body is read to its end; the size cannot be
// checked, so the checksum decides.
TEST_F(Downloader, BodyWithoutLengthIsReadWholeAndJudgedByItsChecksum)
{
    ServeFault("/installer.dmg", "\"length\": \"close\"");
    const std::string url = Faults().Url("/installer.dmg");
    Job job("nolength");

    EXPECT_EQ(Run(job, MakeData(url)), Job::kDownloadCompleted);
    EXPECT_EQ(File(), mBody);
    EXPECT_TRUE(mLog.HasMessage("download", "error", "Invalid expected size for " + mTarget + " (-1)"));

    EXPECT_EQ(Run(job, MakeData(url, 0, "00000000000000000000000000000000")), Job::kDownloadFailed);

    Job::Data unchecked = MakeData(url);
    unchecked.mExpectedChecksum.clear();
    EXPECT_EQ(Run(job, unchecked), Job::kDownloadCompleted);
    EXPECT_TRUE(job.mChecksum.empty());
    EXPECT_TRUE(
        mLog.HasMessage("download", "warning", "No expected checksum for " + mTarget + ". Can't verify download."));
}

TEST_F(Downloader, ChunkedAnswerEndingOnAChunkBoundaryCompletes)
{
    // 200000 bytes would not end on a boundary; serve a multiple of the chunk size.
    const std::string body = PatternBytes(std::size_t{10} * 8192, 4);
    WriteFile(mDocs.Path() / "exact.dmg", body);
    Faults().Route("{\"path\": \"/exact.dmg\", \"length\": \"chunked\", \"body_file\": " +
                   FaultServer::Quote((mDocs.Path() / "exact.dmg").string()) + "}");
    Job job("exact");
    EXPECT_EQ(Run(job, MakeData(Faults().Url("/exact.dmg"), 0, Md5Hex(body))), Job::kDownloadCompleted);
    EXPECT_EQ(File(), body);
}

TEST_F(Downloader, ChunkedAnswerCutShortPauses)
{
    ServeFault("/installer.dmg", "\"length\": \"chunked\", \"cut_after\": 50000");
    Job job("chunked");
    EXPECT_EQ(Run(job, MakeData(Faults().Url("/installer.dmg"))), Job::kDownloadStopped);
}

TEST_F(Downloader, ChecksumMustMatchExactlyInLowerCase)
{
    std::string upper = mChecksum;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_NE(upper, mChecksum);
    Job job("upper");
    EXPECT_EQ(Run(job, MakeData(Nginx().Url("/installer.dmg"), 0, upper)), Job::kDownloadFailed);
    EXPECT_EQ(job.LastError(), "checksum mismatch");
    EXPECT_EQ(job.mChecksum, mChecksum);
    EXPECT_TRUE(mLog.HasMessage("download", "error", "Bad checksum for " + mTarget));
    EXPECT_EQ(File(), mBody); // the file stays for whoever decides next
}

// A server that ignores the range sends the whole file: appended to the part on
// disk it would make a file of the right announced total that is no installer.
// Without a checksum nothing would catch it, so the file starts again from 0.
TEST_F(Downloader, WholeFileAnsweredToAResumeStartsTheFileAgain)
{
    const std::string url = Faults().Url("/installer.dmg");
    for (const std::string& checksum : {std::string(), mChecksum})
    {
        SCOPED_TRACE(checksum.empty() ? "without checksum" : "with checksum");
        mLog.Clear();
        boost::filesystem::remove(mTarget);
        Faults().Reset();
        ServeFault("/installer.dmg", "\"ranges\": false, \"responses\": [{\"cut_after\": 70000}, {}]");
        Job job("norange");
        Job::Data data = MakeData(url);
        data.mExpectedChecksum = checksum;
        ASSERT_EQ(Run(job, data), Job::kDownloadStopped);
        ASSERT_EQ(File(), mBody.substr(0, 70000));

        data.mStartingPosition = 70000;
        EXPECT_EQ(Run(job, data), Job::kDownloadCompleted);
        EXPECT_EQ(File(), mBody);
        // Progress and totals follow the restart.
        EXPECT_EQ(job.mTotal, static_cast<int64_t>(mBody.size()));
        EXPECT_EQ(job.mPosition, static_cast<int64_t>(mBody.size()));
        EXPECT_DOUBLE_EQ(job.mProgress, 1.0);
        EXPECT_EQ(Faults().RequestsFor("/installer.dmg").at(1).Header("Range"), "bytes=70000-");
        EXPECT_EQ(mLog.Matching("starts again from byte 0").size(), 1u);
        EXPECT_TRUE(mLog.HasMessage("download", "warning",
                                    "The server ignored the range from byte 70000 and sends the whole file: " +
                                        mTarget + " starts again from byte 0"));
    }
}

// A 206 from another offset than the one asked for is no continuation of the
// file: nothing of it is written, and the download pauses to be resumed.
TEST_F(Downloader, PartialAnswerFromAnotherOffsetPausesWithoutWriting)
{
    ServeFault("/installer.dmg",
               "\"responses\": [{\"status\": 206, \"headers\": [[\"Content-Range\", \"bytes 0-199999/200000\"]]}, {}]");
    WriteFile(mTarget, mBody.substr(0, 1000));
    Job job("elsewhere");
    const std::string url = Faults().Url("/installer.dmg");
    EXPECT_EQ(Run(job, MakeData(url, 1000)), Job::kDownloadStopped);
    EXPECT_EQ(File(), mBody.substr(0, 1000));
    EXPECT_TRUE(mLog.HasMessage("web", "error", "Bad response header: Content-Range: bytes 0-199999/200000"));

    EXPECT_EQ(Run(job, MakeData(url, 1000)), Job::kDownloadCompleted);
    EXPECT_EQ(File(), mBody);
}

TEST_F(Downloader, ShortFileFailsTheSizeCheck)
{
    // The target cannot be written (its folder is missing): the body arrives
    // but the file ends up short of the announced total.
    ServeFault("/installer.dmg", "");
    Job job("size");
    Job::Data data = MakeData(Faults().Url("/installer.dmg"));
    data.mPath = (mDir.Path() / "no-such-folder" / "installer.dmg").string();
    EXPECT_EQ(Run(job, data), Job::kDownloadFailed);
    EXPECT_EQ(job.LastError(), "size mismatch: 0 bytes while 200000 are expected");
    EXPECT_TRUE(mLog.HasMessage("download", "error", "The size of " + data.mPath + " is 0 while 200000 is expected"));
}

TEST_F(Downloader, UnsupportedOrUnparsableUrlsFail)
{
    Job job("bad-urls");
    for (const std::string url : {"ftp://127.0.0.1/installer.dmg", "FTP://127.0.0.1/installer.dmg"})
    {
        EXPECT_EQ(Run(job, MakeData(url)), Job::kDownloadFailed) << url;
        EXPECT_TRUE(mLog.HasMessage("download", "error", "Unsupported download scheme in " + url));
    }
    EXPECT_EQ(Run(job, MakeData("http://127.0.0.1:99999999/x")), Job::kDownloadFailed);
    EXPECT_FALSE(mLog.Matching("Error while downloading http://127.0.0.1:99999999/x to " + mTarget + " : ").empty());
    EXPECT_FALSE(boost::filesystem::exists(mTarget));
}

TEST_F(Downloader, DirectoryInPlaceOfTheFileFails)
{
    boost::filesystem::create_directory(mTarget);
    Job job("dir");
    EXPECT_EQ(Run(job, MakeData(Nginx().Url("/installer.dmg"), 5)), Job::kDownloadFailed);
    EXPECT_FALSE(mLog.Matching("Error while downloading ").empty());
}

TEST_F(Downloader, CredentialsInTheUrlAreUsedButNeverLogged)
{
    ServeFault("/installer.dmg", "\"auth\": {\"user\": \"anna\", \"password\": \"p4ssw0rd\"}");
    const std::string hostPort = Faults().Url("").substr(7);
    Job job("auth");
    EXPECT_EQ(Run(job, MakeData("http://anna:p4ssw0rd@" + hostPort + "/installer.dmg")), Job::kDownloadCompleted);
    EXPECT_TRUE(mLog.HasMessage("web", "debug", "Authenticate with anna:***"));
    EXPECT_FALSE(mLog.Matching("HttpDownload Start http://anna:***@" + hostPort).empty());
    for (const auto& line : mLog.Lines())
        EXPECT_EQ(line.find("p4ssw0rd"), std::string::npos) << line;
}

TEST_F(Downloader, SchemeLessUrlGetsHttp)
{
    Job job("noscheme");
    const std::string url = Nginx().Url("/installer.dmg").substr(7);
    EXPECT_EQ(Run(job, MakeData(url)), Job::kDownloadCompleted);
    EXPECT_FALSE(mLog.Matching("HttpDownload Start http://" + url + " -> ").empty());
}

TEST_F(Downloader, HttpsDownloadIsVerified)
{
    TempDir certDir;
    TestCertificates certificates(certDir.Path().string());
    ::setenv("SSL_CERT_FILE", certificates.caCertificate.c_str(), 1);
    NginxServer::Options options;
    options.tlsCertificate = certificates.serverCertificate;
    options.tlsKey = certificates.serverKey;
    NginxServer nginx(mDocs.Path().string(), options);
    Job job("https");
    EXPECT_EQ(Run(job, MakeData(nginx.HttpsUrl("/installer.dmg"))), Job::kDownloadCompleted);
    EXPECT_EQ(File(), mBody);

    NginxServer::Options untrusted;
    untrusted.tlsCertificate = certificates.selfSignedCertificate;
    untrusted.tlsKey = certificates.selfSignedKey;
    NginxServer impostor(mDocs.Path().string(), untrusted);
    EXPECT_EQ(Run(job, MakeData(impostor.HttpsUrl("/installer.dmg"))), Job::kDownloadStopped);
}

TEST_F(Downloader, HasStoppedOnlyForFinishedStatuses)
{
    Job job("status");
    const std::pair<int, bool> table[] = {{0, false}, {1, false}, {2, true}, {4, true}, {5, true}};
    for (const auto& row : table)
    {
        job.mStatus = row.first;
        EXPECT_EQ(job.HasStopped(), row.second) << row.first;
    }
    job.mStatus = 0;
}

// A job destroyed while a download waits in its queue must neither run that
// download nor touch the destroyed job.
TEST_F(Downloader, DestroyingAJobWithAQueuedDownloadSkipsIt)
{
    ServeFault("/installer.dmg", "");
    auto job = std::make_unique<Job>("doomed");
    Job* raw = job.get();
    // Hold the worker until destruction has begun, so the download is still queued then.
    job->mActive->Send([raw] { WaitFor([raw] { return raw->IsClosing(); }); });
    job->StartDownload(MakeData(Faults().Url("/installer.dmg")));
    auto destroyed = std::async(std::launch::async, [&job] { job.reset(); });
    ASSERT_EQ(destroyed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(Faults().RequestsFor("/installer.dmg").empty());
    EXPECT_TRUE(mLog.Matching("HttpDownload Start").empty());
    EXPECT_FALSE(boost::filesystem::exists(mTarget));
}

// The running download of a job being destroyed ends at its next chunk, and a
// download queued behind it never starts, even when StartDownload reset the
// status to 0 so that no stop request is made.
TEST_F(Downloader, DestroyingAJobStopsTheRunningDownloadAndSkipsTheQueuedOne)
{
    ServeFault("/installer.dmg", "\"throttle\": {\"bytes\": 4096, \"interval_ms\": 50}");
    ServeFault("/second.dmg", "");
    auto job = std::make_unique<Job>("busy");
    job->StartDownload(MakeData(Faults().Url("/installer.dmg")));
    ASSERT_TRUE(WaitFor([&] { return job->mProgress > 0.0; }));
    Job::Data second = MakeData(Faults().Url("/second.dmg"));
    second.mPath = mDir / "second.dmg";
    job->StartDownload(second); // status back to 0 while the first still runs
    auto destroyed = std::async(std::launch::async, [&job] { job.reset(); });
    ASSERT_EQ(destroyed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(Faults().RequestsFor("/second.dmg").empty());
    EXPECT_LT(boost::filesystem::file_size(mTarget), mBody.size());
}

// Watches a folder with inotify and tells, for one file in it, whether it was
// read before and after it was last closed from writing. The kernel queues the
// events in the order they happened.
class ReadWatch
{
public:
    explicit ReadWatch(const boost::filesystem::path& folder) : mFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (mFd >= 0)
            ::inotify_add_watch(mFd, folder.c_str(), IN_ACCESS | IN_CLOSE_WRITE);
    }
    ~ReadWatch()
    {
        if (mFd >= 0)
            ::close(mFd);
    }
    bool Watching() const { return mFd >= 0; }

    struct Reads
    {
        bool before = false; // read before its last close from writing
        bool after = false;  // read after it
        bool written = false;
    };

    // Consumes the events queued so far.
    Reads Of(const std::string& name)
    {
        Reads reads;
        alignas(struct inotify_event) char buffer[64 * 1024];
        for (;;)
        {
            const ssize_t n = ::read(mFd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            for (char* p = buffer; p < buffer + n;)
            {
                const auto* event = reinterpret_cast<const struct inotify_event*>(p);
                p += sizeof(struct inotify_event) + event->len;
                if (event->len == 0 || name != event->name)
                    continue;
                if (event->mask & IN_CLOSE_WRITE)
                {
                    reads.before = reads.before || reads.after;
                    reads.after = false;
                    reads.written = true;
                }
                else if (event->mask & IN_ACCESS)
                {
                    reads.after = true;
                }
            }
        }
        return reads;
    }

private:
    int mFd;
};

// With an expected checksum the bytes are hashed as they arrive: whatever way
// the file came together (fresh, resumed after a cut, already complete, written
// again after a 200), the check reads nothing back, and its result and lines
// are those of a check that reads the file. A resume reads the part on disk once,
// before the transfer.
TEST_F(Downloader, TheHashFollowsTheTransferAndTheCheckReadsNothingBack)
{
    struct Case
    {
        const char* label;
        std::string rule;     // fault server rule for the second run
        std::string existing; // what the file holds before it
        int64_t start;
        bool prefixRead;
        std::string checksum; // expected; empty: the file's own
        int status;
    };
    const std::string wrong(32, 'e');
    const std::vector<Case> cases = {
        {"fresh", "", "", 0, false, "", Job::kDownloadCompleted},
        {"fresh with another checksum", "", "", 0, false, wrong, Job::kDownloadFailed},
        {"resumed after a cut", "", mBody.substr(0, 70000), 70000, true, "", Job::kDownloadCompleted},
        {"resumed on a chunk boundary", "", mBody.substr(0, 8192), 8192, true, "", Job::kDownloadCompleted},
        {"resumed with another checksum", "", mBody.substr(0, 70000), 70000, true, wrong, Job::kDownloadFailed},
        {"already complete (416)", "", mBody, static_cast<int64_t>(mBody.size()), true, "", Job::kDownloadCompleted},
        {"range ignored (200)", "\"ranges\": false", mBody.substr(0, 70000), 70000, true, "", Job::kDownloadCompleted},
        {"chunked answer", "\"length\": \"chunked\"", "", 0, false, "", Job::kDownloadCompleted},
        {"no length", "\"length\": \"close\"", "", 0, false, "", Job::kDownloadCompleted},
    };
    ReadWatch watch(mDir.Path());
    ASSERT_TRUE(watch.Watching());
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        mLog.Clear();
        Faults().Reset();
        ServeFault("/installer.dmg", c.rule);
        boost::filesystem::remove(mTarget);
        if (!c.existing.empty())
            WriteFile(mTarget, c.existing);
        watch.Of("installer.dmg");
        Job job("hash");
        const std::string expected = c.checksum.empty() ? mChecksum : c.checksum;

        EXPECT_EQ(Run(job, MakeData(Faults().Url("/installer.dmg"), c.start, expected)), c.status);
        const ReadWatch::Reads reads = watch.Of("installer.dmg");

        EXPECT_EQ(File(), mBody);
        const bool announced = c.rule.find("length") == std::string::npos;
        if (announced && c.existing.size() < mBody.size())
        {
            EXPECT_DOUBLE_EQ(job.mProgress, 1.0) << "the position counts the part on disk";
        }
        EXPECT_EQ(job.mChecksum, mChecksum) << "the digest of the file's bytes";
        EXPECT_TRUE(
            mLog.HasMessage("download", "debug", "Checksum : '" + mChecksum + "'. Expected: '" + expected + "'"));
        EXPECT_EQ(mLog.HasMessage("download", "error", "Bad checksum for " + mTarget),
                  c.status == Job::kDownloadFailed);
        EXPECT_TRUE(reads.written);
        EXPECT_FALSE(reads.after) << "the check read the file back";
        EXPECT_EQ(reads.before, c.prefixRead);
    }
}

// Bytes that reach the file but not the transfer (another writer appends while
// the download runs) make the file differ from what was hashed: its size says
// so, and the check reads the file to report the digest of what it holds.
TEST_F(Downloader, AFileThatIsNotWhatWasWrittenIsReadAgain)
{
    ServeFault("/installer.dmg", "\"throttle\": {\"bytes\": 8192, \"interval_ms\": 50}");
    ReadWatch watch(mDir.Path());
    ASSERT_TRUE(watch.Watching());
    Job job("appended");
    job.StartDownload(MakeData(Faults().Url("/installer.dmg")));
    ASSERT_TRUE(WaitFor([&] { return job.mProgress > 0.0; }));
    {
        std::ofstream other(mTarget, std::ios::binary | std::ios::app);
        other << 'x';
    }
    Finish(job);
    const bool readAgain = watch.Of("installer.dmg").after;

    EXPECT_EQ(job.mStatus, Job::kDownloadFailed);
    const std::string held = File();
    ASSERT_EQ(held.size(), mBody.size() + 1);
    EXPECT_EQ(job.mChecksum, Md5Hex(held));
    EXPECT_TRUE(mLog.HasMessage("download", "error", "The size of " + mTarget + " is 200001 while 200000 is expected"));
    EXPECT_TRUE(
        mLog.HasMessage("download", "debug", "Checksum : '" + Md5Hex(held) + "'. Expected: '" + mChecksum + "'"));
    EXPECT_TRUE(mLog.HasMessage("download", "error", "Bad checksum for " + mTarget));
    EXPECT_TRUE(readAgain);
}

// Without an expected checksum nothing is hashed, and the check says so as before.
TEST_F(Downloader, WithoutAnExpectedChecksumNothingIsHashedNorRead)
{
    ServeFault("/installer.dmg", "");
    ReadWatch watch(mDir.Path());
    ASSERT_TRUE(watch.Watching());
    WriteFile(mTarget, mBody.substr(0, 1000));
    Job job("unchecked");
    Job::Data data = MakeData(Faults().Url("/installer.dmg"), 1000);
    data.mExpectedChecksum.clear();
    EXPECT_EQ(Run(job, data), Job::kDownloadCompleted);
    const ReadWatch::Reads reads = watch.Of("installer.dmg");
    EXPECT_EQ(File(), mBody);
    EXPECT_EQ(job.mChecksum, "");
    EXPECT_TRUE(mLog.Matching("Checksum : ").empty());
    EXPECT_FALSE(reads.before);
    EXPECT_FALSE(reads.after);
}

} // namespace
