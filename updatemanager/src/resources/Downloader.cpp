#include "updatemanager/src/resources/Downloader.h"

#include "basictools/logger/CLog.h"
#include "updatemanager/src/resources/Check.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>

namespace Norvale {
namespace UpdateManager {

const std::string DownloaderBackgrounder::kDefaultScheme = "http";

namespace {

template <typename... Args>
void LogDownload(ELogLevel level, const Args&... args)
{
    CSingleton<CLog>::getInstance()->buildLog("download", level, args...);
}

std::string ExceptionText(const std::exception& e)
{
    // POCO's what() is only the exception's name; its display text says what failed.
    if (const auto* poco = dynamic_cast<const Poco::Exception*>(&e))
        return poco->displayText();
    return e.what();
}

bool StartsWithNoCase(const std::string& text, const std::string& prefix)
{
    if (text.size() < prefix.size())
        return false;
    return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
}

} // namespace

DownloaderBackgrounder::DownloaderBackgrounder(const std::string& name)
    : mActive(ActiveDownloader::createActive(name))
    , mProgress(0.0)
    , mStatus(kDownloadIdle)
    , mPosition(0)
    , mTotal(0)
    , mClosing(false)
{
}

DownloaderBackgrounder::~DownloaderBackgrounder()
{
    // Queued downloads must not outlive the members they use: they are told to
    // skip, the running one to stop, and the worker is joined here, while every
    // member is still alive, rather than last of all.
    mClosing = true;
    StopDownload(true);
    mActive.reset();
}

void DownloaderBackgrounder::StartDownload(Data data)
{
    std::shared_ptr<Data> shared = std::make_shared<Data>(std::move(data));
    mStatus = kDownloadIdle;
    if (StartsWithNoCase(shared->mUrl, "ftp"))
    {
        mActive->Send(std::bind(&DownloaderBackgrounder::FtpDownload, this, shared));
        return;
    }
    if (!StartsWithNoCase(shared->mUrl, "http"))
        shared->mUrl = "http://" + shared->mUrl;
    mActive->Send(std::bind(&DownloaderBackgrounder::HttpDownload, this, shared));
}

void DownloaderBackgrounder::StopDownload(bool wait)
{
    if (mStatus == kDownloading)
        mStopQueue.Push(1);
    if (wait)
        std::lock_guard<std::mutex> lock(mDownloadMutex);
}

bool DownloaderBackgrounder::HasStopped()
{
    return mStatus != kDownloadIdle && mStatus != kDownloading;
}

void DownloaderBackgrounder::FtpDownload(std::shared_ptr<Data> data)
{
    std::lock_guard<std::mutex> lock(mDownloadMutex);
    if (mClosing)
        return;
    // Nothing here speaks ftp; failing lets the owner report it instead of
    // waiting for a download that never begins.
    LogDownload(kLogError, "Unsupported download scheme in ", HttpClient::MaskPassword(data->mUrl));
    mStatus = kDownloadFailed;
}

std::string DownloaderBackgrounder::CreatePath(std::shared_ptr<Data> data)
{
    Poco::URI uri(data->mUrl);
    if (uri.getScheme().empty())
        uri.setScheme(kDefaultScheme);
    return uri.toString();
}

void DownloaderBackgrounder::HttpDownload(std::shared_ptr<Data> data)
{
    std::lock_guard<std::mutex> lock(mDownloadMutex);
    if (mClosing)
        return;

    const boost::filesystem::path target(data->mPath);
    LogDownload(kLogInfo, "HttpDownload Start ", HttpClient::MaskPassword(data->mUrl), " -> ", target,
                " (expected size: ", data->mExpectedSize, ", checksum: ", data->mExpectedChecksum);
    try
    {
        const std::string url = CreatePath(data);
        mStatus = kDownloading;

        const int64_t existing =
            boost::filesystem::exists(target) ? static_cast<int64_t>(boost::filesystem::file_size(target)) : 0;
        // Resume only when the caller's offset is what the file really holds.
        if (data->mStartingPosition != existing)
        {
            data->mStartingPosition = 0;
            boost::filesystem::remove(target);
        }

        if (data->mExpectedSize > 0 && data->mStartingPosition >= 0)
            mProgress = std::min(1.0, static_cast<double>(data->mStartingPosition) / static_cast<double>(data->mExpectedSize));
        else
            mProgress = 0.0;

        std::ofstream file(data->mPath, std::ios::binary | std::ios::app);

        mClient.StartingAt(static_cast<long>(data->mStartingPosition)).Setup(url);
        mTotal = mClient.GetTotalLenght();

        if (!mClient.HasSetupSucceeded())
        {
            mStatus = mClient.GetResult() == HttpClient::kResultConnectionFailed ? kDownloadStopped : kDownloadFailed;
        }
        else
        {
            mProgress = mClient.GetProgress();
            while (mClient.HasBytesToRead())
            {
                if (mClient.Read(file) == 0)
                {
                    mStatus = kDownloadStopped;
                    break;
                }
                mProgress = mClient.GetProgress();
                mPosition = mClient.GetPosition();
                if (!mStopQueue.Empty())
                {
                    mStopQueue.Pop();
                    mStatus = kDownloadStopped;
                    break;
                }
                if (mClosing)
                {
                    mStatus = kDownloadStopped;
                    break;
                }
            }
            if (mClient.GetResult() == HttpClient::kResultInterrupted)
                mStatus = kDownloadStopped;
            else if (mClient.GetResult() == HttpClient::kResultError)
                mStatus = kDownloadFailed;
        }

        file.close();
        LogDownload(kLogInfo, "Download complete (", target, ")");

        if (mStatus == kDownloading)
            mStatus = CheckDownload(data, target);
    }
    catch (const std::exception& e)
    {
        LogDownload(kLogError, "Error while downloading ", HttpClient::MaskPassword(data->mUrl), " to ", data->mPath,
                    " : ", ExceptionText(e));
        mStatus = kDownloadFailed;
    }
    // A request that came after the transfer ended must not stop the next one.
    if (!mStopQueue.Empty())
        mStopQueue.Pop();
}

int DownloaderBackgrounder::CheckDownload(std::shared_ptr<Data> data, boost::filesystem::path file)
{
    int result = kDownloadCompleted;
    if (mTotal > 0)
    {
        mPosition = Check::ComputeSize(file);
        if (mPosition != mTotal)
        {
            LogDownload(kLogError, "The size of ", file, " is ", mPosition, " while ", mTotal, " is expected");
            result = kDownloadFailed;
        }
    }
    else
    {
        LogDownload(kLogError, "Invalid expected size for ", data->mPath, " (", mTotal, ")");
    }

    mChecksum.clear();
    if (data->mExpectedChecksum.empty())
    {
        LogDownload(kLogWarning, "No expected checksum for ", file, ". Can't verify download.");
    }
    else
    {
        mChecksum = Check::ComputeChecksum(file);
        LogDownload(kLogDebug, "Checksum : '", mChecksum, "'. Expected: '", data->mExpectedChecksum, "'");
        if (mChecksum != data->mExpectedChecksum)
        {
            LogDownload(kLogError, "Bad checksum for ", file);
            result = kDownloadFailed;
        }
    }
    return result;
}

} // namespace UpdateManager
} // namespace Norvale
