#pragma once

#include "updatemanager/src/resources/Active.h"
#include "updatemanager/src/resources/Check.h"
#include "updatemanager/src/resources/HttpClient.h"
#include "updatemanager/src/resources/RetrySpacing.h"

#include <boost/filesystem/path.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace Norvale {
namespace UpdateManager {

// The download job of one product: downloads on its own worker thread into a file
// (appending when it resumes), can be stopped between two chunks, and verifies the
// finished file by size and MD5.
//
// Threads: StartDownload/StopDownload and the reads of mStatus, mProgress (and of
// mChecksum once mStatus is kDownloadCompleted) happen on the owner's thread; the
// download itself runs on the worker, which alone uses mClient, mPosition, mTotal.
//
// Every StartDownload hands out a ticket; a stop is a ticket bound ("stop every
// download issued so far"), so it reaches a download that is queued but has not
// begun, and it can never outlive the downloads it was meant for.
class DownloaderBackgrounder
{
public:
    struct Data
    {
        std::string mUrl;
        std::string mPath;
        std::string mExpectedChecksum; // lower-case hex MD5; empty when unknown
        int64_t mExpectedSize = 0;
        int64_t mStartingPosition = 0;
    };

    static constexpr int kDownloadIdle = 0;
    static constexpr int kDownloading = 1;
    static constexpr int kDownloadStopped = 2;
    static constexpr int kDownloadCompleted = 4;
    static constexpr int kDownloadFailed = 5;

    static const std::string kDefaultScheme; // "http"

    explicit DownloaderBackgrounder(const std::string& name);
    // Stops a running download, skips queued ones, and joins the worker before
    // any other member goes away.
    ~DownloaderBackgrounder();

    DownloaderBackgrounder(const DownloaderBackgrounder&) = delete;
    DownloaderBackgrounder& operator=(const DownloaderBackgrounder&) = delete;
    DownloaderBackgrounder(DownloaderBackgrounder&&) = delete;
    DownloaderBackgrounder& operator=(DownloaderBackgrounder&&) = delete;

    // Queues a download on the worker; returns at once (status back to kDownloadIdle).
    void StartDownload(Data data);
    // Stops every download started so far: a running one at its next chunk, a
    // queued one before it touches anything (it ends as kDownloadStopped). With
    // wait, returns once all of them have ended. Later downloads are not affected.
    void StopDownload(bool wait);
    // True for kDownloadStopped, kDownloadCompleted and kDownloadFailed.
    bool HasStopped();
    // Why the newest download ended without completing, in a few words for a
    // person (no path or URL); "" while it runs or once it completed.
    std::string LastError() const;
    // True once destruction has begun (queued downloads then do nothing).
    bool IsClosing() const { return mClosing; }

    // Worker-side operations (also callable directly, on one thread at a time;
    // a direct HttpDownload counts as a download started at that moment).
    void HttpDownload(std::shared_ptr<Data> data);
    void FtpDownload(std::shared_ptr<Data> data);
    std::string CreatePath(std::shared_ptr<Data> data);
    int CheckDownload(std::shared_ptr<Data> data, boost::filesystem::path file);

    std::unique_ptr<ActiveDownloader> mActive;
    std::atomic<double> mProgress;
    std::atomic<int> mStatus;
    HttpClient mClient;
    int64_t mPosition;
    int64_t mTotal;
    std::string mChecksum;
    std::mutex mDownloadMutex;

private:
    using Ticket = uint64_t;

    // A new ticket; the status goes back to kDownloadIdle with it.
    Ticket Issue();
    // The queued task: skipped when stopped before it begins.
    void RunQueued(Ticket ticket, std::shared_ptr<Data> data, bool ftp);
    void Download(Ticket ticket, const std::shared_ptr<Data>& data);
    void Unsupported(Ticket ticket, const Data& data);
    bool StopRequested(Ticket ticket) const;
    // Only the newest download speaks for the job: an older one ending late
    // must not overwrite the status of one queued behind it.
    void Publish(Ticket ticket, int status, const std::string& reason = "");
    void Finished(Ticket ticket);
    // Spacing of attempts (worker only): after attempts of the same download
    // that failed in a row, the next one first waits (RetrySpacing); false
    // when a stop came during the wait.
    bool WaitBeforeAttempt(Ticket ticket, const Data& data);
    void CountFailure(const Data& data, bool failedAttempt, bool progressed);

    // Set by the destructor: queued tasks then return without touching anything,
    // and a running transfer ends at its next chunk.
    std::atomic<bool> mClosing;

    // Tickets: the last handed out, the bound of the stops asked for so far, and
    // the last whose task has ended. mTicketMutex guards handing out, publishing
    // a status and ending; mEnded wakes StopDownload(true).
    mutable std::mutex mTicketMutex;
    std::condition_variable mEnded;
    // Wakes a wait between two attempts when a stop is asked for.
    std::condition_variable mWake;
    std::atomic<Ticket> mIssued;
    std::atomic<Ticket> mStopBound;
    Ticket mFinished;
    std::string mReason;       // guarded by mTicketMutex
    std::string mCheckFailure; // worker only: why the last check failed

    // The MD5 of the bytes the last transfer wrote (worker only); the check uses
    // it in place of reading the file while mStreamHashed holds.
    std::string FileChecksum(const boost::filesystem::path& file);
    Check::Digest mStreamDigest;
    bool mStreamHashed = false;

    RetrySpacing mSpacing;
    int mFailuresInARow = 0;
    std::string mFailedUrl;
    std::string mFailedPath;
};

} // namespace UpdateManager
} // namespace Norvale
