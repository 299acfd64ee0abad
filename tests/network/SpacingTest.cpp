// Attempts of a download spaced in time after failures in a row, a stop that
// ends the wait, and connections that never answer bounded by the time-out.
#include "updatemanager/src/resources/Downloader.h"
#include "updatemanager/src/resources/RetrySpacing.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/FaultServer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

using Norvale::UpdateManager::DownloaderBackgrounder;
using Norvale::UpdateManager::HttpClient;
using Norvale::UpdateManager::RetrySpacing;
using namespace Norvale::Test;
using namespace std::chrono;

namespace {

TEST(RetrySpacing, DoublesFromOneSecondToSixteenWithAFifthOfJitter)
{
    const long expected[] = {0, 1000, 2000, 4000, 8000, 16000, 16000, 16000};
    RetrySpacing spacing(7);
    for (int failures = 0; failures < 8; ++failures)
    {
        EXPECT_EQ(RetrySpacing::Base(failures).count(), expected[failures]) << failures;
        long lowest = expected[failures];
        long highest = expected[failures];
        for (int draw = 0; draw < 200; ++draw)
        {
            const long wait = spacing.Next(failures).count();
            EXPECT_GE(wait, expected[failures] * 8 / 10);
            EXPECT_LE(wait, expected[failures] * 12 / 10);
            lowest = std::min(lowest, wait);
            highest = std::max(highest, wait);
        }
        if (failures > 0)
        {
            EXPECT_GT(highest - lowest, expected[failures] / 5) << "clients must not retry in step";
        }
    }
}

class Spacing : public ::testing::Test
{
protected:
    Spacing() : mLog({"download"}), mBody(PatternBytes(30000, 2))
    {
        WriteFile(mDir.Path() / "body.bin", mBody);
        mData.mUrl = mServer.Url("/file.bin");
        mData.mPath = mDir / "file.dmg";
        mData.mExpectedChecksum = Md5Hex(mBody);
    }

    void Serve(const std::string& responses)
    {
        mServer.Route("{\"path\": \"/file.bin\", \"body_file\": " + FaultServer::Quote(mDir / "body.bin") +
                      ", \"responses\": " + responses + "}");
    }

    int Run()
    {
        mJob.HttpDownload(std::make_shared<DownloaderBackgrounder::Data>(mData));
        return mJob.mStatus;
    }

    // The waits logged so far: seconds and the failures in a row they follow.
    std::vector<std::pair<double, int>> Waits() const
    {
        std::vector<std::pair<double, int>> waits;
        const std::regex line("Waiting ([0-9.]+) s before trying .* again \\(([0-9]+) failed attempts? in a row\\)");
        for (const auto& body : mLog.Bodies("download", "info"))
        {
            std::smatch match;
            if (std::regex_match(body, match, line))
                waits.emplace_back(std::stod(match[1]), std::stoi(match[2]));
        }
        return waits;
    }

    LogCapture mLog;
    TempDir mDir;
    std::string mBody;
    FaultServer mServer;
    DownloaderBackgrounder mJob{"spaced"};
    DownloaderBackgrounder::Data mData;
};

// Failures without progress double the wait; a cut after progress is a new
// drop and waits the first step again; a completed download waits no more.
TEST_F(Spacing, FailuresInARowDoubleTheWaitAndProgressStartsItAgain)
{
    Serve(R"([{"cut_after": 0}, {"cut_after": 0}, {"cut_after": 10000}, {"cut_after": 0}, {}])");
    EXPECT_EQ(Run(), DownloaderBackgrounder::kDownloadStopped); // nothing received
    EXPECT_EQ(Run(), DownloaderBackgrounder::kDownloadStopped); // nothing again
    EXPECT_EQ(Run(), DownloaderBackgrounder::kDownloadStopped); // 10000 bytes, then cut
    mData.mStartingPosition = 10000;
    EXPECT_EQ(Run(), DownloaderBackgrounder::kDownloadStopped); // nothing
    EXPECT_EQ(Run(), DownloaderBackgrounder::kDownloadCompleted) << mJob.LastError();
    EXPECT_TRUE(ReadFile(mData.mPath) == mBody);

    const auto waits = Waits();
    ASSERT_EQ(waits.size(), 4u) << mLog.Dump();
    const int inARow[] = {1, 2, 1, 2};
    for (std::size_t i = 0; i < waits.size(); ++i)
    {
        EXPECT_EQ(waits[i].second, inARow[i]) << i;
        const double base = inARow[i] == 1 ? 1.0 : 2.0;
        EXPECT_GE(waits[i].first, base * 0.8 - 0.05) << i;
        EXPECT_LE(waits[i].first, base * 1.2 + 0.05) << i;
    }
    mData.mStartingPosition = 0;
    mLog.Clear();
    ASSERT_EQ(Run(), DownloaderBackgrounder::kDownloadCompleted);
    EXPECT_TRUE(Waits().empty()) << "after a completed download the next one starts at once";
}

// A wait never holds a stop (nor the job's end): the attempt is given up
// before it asks anything.
TEST_F(Spacing, AStopEndsTheWaitBeforeTheAttemptAsksAnything)
{
    Serve(R"([{"cut_after": 0}, {}])");
    ASSERT_EQ(Run(), DownloaderBackgrounder::kDownloadStopped);
    mJob.StartDownload(mData);
    ASSERT_TRUE(mLog.WaitForLine("Waiting ")) << mLog.Dump();
    mJob.StopDownload(true);
    EXPECT_EQ(mJob.mStatus, DownloaderBackgrounder::kDownloadStopped);
    EXPECT_EQ(mJob.LastError(), "stopped on request");
    EXPECT_EQ(mServer.RequestsFor("/file.bin").size(), 1u);
}

// A listening socket whose queue is full: the kernel drops every new
// connection request, as a network that silently loses packets does.
class Blackhole
{
public:
    Blackhole()
    {
        mListener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(mListener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(mListener, 0) != 0 ||
            ::getsockname(mListener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("no listening socket");
        mPort = ntohs(address.sin_port);
        // The queue (of one) filled by ourselves; nobody ever accepts.
        mFiller = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(mFiller, reinterpret_cast<sockaddr*>(&address), length) != 0)
            throw std::runtime_error("could not fill the queue");
    }
    ~Blackhole()
    {
        ::close(mFiller);
        ::close(mListener);
    }
    int Port() const { return mPort; }

private:
    int mListener = -1;
    int mFiller = -1;
    int mPort = 0;
};

TEST_F(Spacing, AConnectionThatNeverAnswersIsAFailedAttemptWithinTheConnectBound)
{
    Blackhole hole;
    mData.mUrl = "http://127.0.0.1:" + std::to_string(hole.Port()) + "/file.bin";
    const auto start = steady_clock::now();
    EXPECT_EQ(Run(), DownloaderBackgrounder::kDownloadStopped) << "worth another attempt";
    const auto took = steady_clock::now() - start;
    EXPECT_EQ(mJob.LastError().rfind("connection failed: ", 0), 0u) << mJob.LastError();
    EXPECT_GE(took, milliseconds(HttpClient::kDefaultTimeoutMs - 500));
    EXPECT_LT(took, milliseconds(HttpClient::kDefaultTimeoutMs * 2)) << "bounded, not hanging";
}

} // namespace
