#pragma once

#include "updatemanager/src/resources/Active.h"
#include "updatemanager/src/resources/HttpClient.h"
#include "updatemanager/src/resources/SharedQueue.h"

#include <boost/filesystem/path.hpp>

#include <atomic>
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
    // Asks a running download to stop; with wait, returns once it has finished.
    void StopDownload(bool wait);
    // True for kDownloadStopped, kDownloadCompleted and kDownloadFailed.
    bool HasStopped();
    // True once destruction has begun (queued downloads then do nothing).
    bool IsClosing() const { return mClosing; }

    // Worker-side operations (also callable directly, on one thread at a time).
    void HttpDownload(std::shared_ptr<Data> data);
    void FtpDownload(std::shared_ptr<Data> data);
    std::string CreatePath(std::shared_ptr<Data> data);
    int CheckDownload(std::shared_ptr<Data> data, boost::filesystem::path file);

    std::unique_ptr<ActiveDownloader> mActive;
    SharedQueue<int> mStopQueue;
    std::atomic<double> mProgress;
    std::atomic<int> mStatus;
    HttpClient mClient;
    int64_t mPosition;
    int64_t mTotal;
    std::string mChecksum;
    std::mutex mDownloadMutex;

private:
    // Set by the destructor: queued tasks then return without touching anything,
    // and a running transfer ends at its next chunk.
    std::atomic<bool> mClosing;
};

} // namespace UpdateManager
} // namespace Norvale
