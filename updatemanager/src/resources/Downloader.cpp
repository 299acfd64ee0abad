#include "updatemanager/src/resources/Downloader.h"

#include "basictools/logger/CLog.h"
#include "updatemanager/src/resources/Check.h"
#include "updatemanager/src/resources/TextTools.h"

#include <Poco/URI.h>

#include <boost/filesystem/operations.hpp>

#include <algorithm>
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

// The download's file: every byte that reaches the file also goes to the digest
// (when there is one), so that the check need not read the file back. It keeps
// its write position itself, so that asking for it after every chunk costs no
// system call.
class HashedFileBuf : public std::streambuf
{
public:
    explicit HashedFileBuf(Check::Digest* digest) : mDigest(digest) {}

    bool Open(const std::string& path, std::ios::openmode mode)
    {
        if (!mFile.open(path, mode | std::ios::out | std::ios::binary))
            return false;
        mPosition = mFile.pubseekoff(0, std::ios::end, std::ios::out);
        return mPosition != pos_type(off_type(-1));
    }
    bool Close()
    {
        mPosition = pos_type(off_type(-1));
        return mFile.close() != nullptr;
    }

protected:
    std::streamsize xsputn(const char* bytes, std::streamsize count) override
    {
        const std::streamsize written = mFile.sputn(bytes, count);
        if (written > 0)
        {
            if (mDigest)
                mDigest->Update(bytes, static_cast<std::size_t>(written));
            mPosition += written;
        }
        if (written != count)
            mPosition = pos_type(off_type(-1)); // where the file stands is no longer known
        return written;
    }

    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        const char byte = traits_type::to_char_type(c);
        return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
    }

    pos_type seekoff(off_type offset, std::ios::seekdir direction, std::ios::openmode which) override
    {
        if (offset == 0 && direction == std::ios::cur && mPosition != pos_type(off_type(-1)))
            return mPosition;
        mPosition = mFile.pubseekoff(offset, direction, which);
        return mPosition;
    }

    int sync() override { return mFile.pubsync(); }

private:
    std::filebuf mFile;
    Check::Digest* mDigest;
    pos_type mPosition = pos_type(off_type(-1));
};

} // namespace

DownloaderBackgrounder::DownloaderBackgrounder(const std::string& name)
    : mActive(ActiveDownloader::createActive(name))
    , mProgress(0.0)
    , mStatus(kDownloadIdle)
    , mPosition(0)
    , mTotal(0)
    , mClosing(false)
    , mIssued(0)
    , mStopBound(0)
    , mFinished(0)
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

DownloaderBackgrounder::Ticket DownloaderBackgrounder::Issue()
{
    std::lock_guard<std::mutex> lock(mTicketMutex);
    mStatus = kDownloadIdle;
    mReason.clear();
    return ++mIssued;
}

void DownloaderBackgrounder::StartDownload(Data data)
{
    std::shared_ptr<Data> shared = std::make_shared<Data>(std::move(data));
    const Ticket ticket = Issue();
    if (StartsWithNoCase(shared->mUrl, "ftp"))
    {
        mActive->Send(std::bind(&DownloaderBackgrounder::RunQueued, this, ticket, shared, true));
        return;
    }
    if (!StartsWithNoCase(shared->mUrl, "http"))
        shared->mUrl = "http://" + shared->mUrl;
    mActive->Send(std::bind(&DownloaderBackgrounder::RunQueued, this, ticket, shared, false));
}

void DownloaderBackgrounder::StopDownload(bool wait)
{
    Ticket bound = 0;
    {
        std::lock_guard<std::mutex> lock(mTicketMutex);
        bound = mIssued;
        if (mStopBound < bound)
            mStopBound = bound;
    }
    mWake.notify_all();
    if (!wait)
        return;
    std::unique_lock<std::mutex> lock(mTicketMutex);
    mEnded.wait(lock, [this, bound] { return mFinished >= bound; });
}

bool DownloaderBackgrounder::HasStopped()
{
    return mStatus != kDownloadIdle && mStatus != kDownloading;
}

bool DownloaderBackgrounder::StopRequested(Ticket ticket) const
{
    return mClosing || ticket <= mStopBound;
}

void DownloaderBackgrounder::Publish(Ticket ticket, int status, const std::string& reason)
{
    std::lock_guard<std::mutex> lock(mTicketMutex);
    if (ticket != mIssued)
        return;
    mReason = reason;
    mStatus = status;
}

std::string DownloaderBackgrounder::LastError() const
{
    std::lock_guard<std::mutex> lock(mTicketMutex);
    return mReason;
}

void DownloaderBackgrounder::Finished(Ticket ticket)
{
    {
        std::lock_guard<std::mutex> lock(mTicketMutex);
        if (mFinished < ticket)
            mFinished = ticket;
    }
    mEnded.notify_all();
}

void DownloaderBackgrounder::RunQueued(Ticket ticket, std::shared_ptr<Data> data, bool ftp)
{
    {
        std::lock_guard<std::mutex> lock(mDownloadMutex);
        if (mClosing)
        {
        }
        else if (StopRequested(ticket))
        {
            // Stopped before it began: nothing is sent and the file is left as it is.
            LogDownload(kLogInfo, "Download of ", HttpClient::MaskPassword(data->mUrl), " to ", data->mPath,
                        " stopped before it began");
            Publish(ticket, kDownloadStopped, "stopped before it began");
        }
        else if (ftp)
        {
            Unsupported(ticket, *data);
        }
        else
        {
            Download(ticket, data);
        }
    }
    Finished(ticket);
}

void DownloaderBackgrounder::HttpDownload(std::shared_ptr<Data> data)
{
    const Ticket ticket = Issue();
    {
        std::lock_guard<std::mutex> lock(mDownloadMutex);
        if (!mClosing)
            Download(ticket, data);
    }
    Finished(ticket);
}

void DownloaderBackgrounder::FtpDownload(std::shared_ptr<Data> data)
{
    const Ticket ticket = Issue();
    {
        std::lock_guard<std::mutex> lock(mDownloadMutex);
        if (!mClosing)
            Unsupported(ticket, *data);
    }
    Finished(ticket);
}

void DownloaderBackgrounder::Unsupported(Ticket ticket, const Data& data)
{
    // Nothing here speaks ftp; failing lets the owner report it instead of
    // waiting for a download that never begins.
    LogDownload(kLogError, "Unsupported download scheme in ", HttpClient::MaskPassword(data.mUrl));
    Publish(ticket, kDownloadFailed, "unsupported download scheme");
}

std::string DownloaderBackgrounder::CreatePath(std::shared_ptr<Data> data)
{
    Poco::URI uri(data->mUrl);
    if (uri.getScheme().empty())
        uri.setScheme(kDefaultScheme);
    return uri.toString();
}

void DownloaderBackgrounder::Download(Ticket ticket, const std::shared_ptr<Data>& data)
{
    const boost::filesystem::path target(data->mPath);
    LogDownload(kLogInfo, "HttpDownload Start ", HttpClient::MaskPassword(data->mUrl), " -> ", target,
                " (expected size: ", data->mExpectedSize, ", checksum: ", data->mExpectedChecksum);
    int status = kDownloading;
    std::string reason;
    bool progressed = false;
    try
    {
        const std::string url = CreatePath(data);
        Publish(ticket, kDownloading);

        const int64_t existing =
            boost::filesystem::exists(target) ? static_cast<int64_t>(boost::filesystem::file_size(target)) : 0;
        // Resume only when the caller's offset is what the file really holds.
        if (data->mStartingPosition != existing)
        {
            data->mStartingPosition = 0;
            boost::filesystem::remove(target);
        }

        if (data->mExpectedSize > 0 && data->mStartingPosition >= 0)
            mProgress =
                std::min(1.0, static_cast<double>(data->mStartingPosition) / static_cast<double>(data->mExpectedSize));
        else
            mProgress = 0.0;

        // After failed attempts in a row the next one waits, so that a short
        // drop of the network costs no attempt; a stop ends the wait.
        if (!WaitBeforeAttempt(ticket, *data))
        {
            Publish(ticket, kDownloadStopped, "stopped on request");
            return;
        }

        // The bytes are hashed as they are written (a resume first hashes what
        // the file holds), so that the check reads nothing back.
        const bool hashing = !data->mExpectedChecksum.empty();
        mStreamHashed = false;
        mStreamDigest.Reset();
        if (hashing && data->mStartingPosition > 0)
            mStreamDigest.UpdateFromFile(target, data->mStartingPosition);
        HashedFileBuf output(hashing ? &mStreamDigest : nullptr);
        std::ostream file(&output);

        // The file is opened once an answer may be read, so that a request
        // that fails leaves nothing new in the download folder.
        mClient.StartingAt(static_cast<long>(data->mStartingPosition)).Setup(url);
        if (mClient.HasSetupSucceeded() && mClient.HasRestarted())
        {
            LogDownload(kLogWarning, "The server ignored the range from byte ", data->mStartingPosition,
                        " and sends the whole file: ", data->mPath, " starts again from byte 0");
            mStreamDigest.Reset();
            file.clear(output.Open(data->mPath, std::ios::trunc) ? std::ios::goodbit : std::ios::badbit);
            data->mStartingPosition = 0;
        }
        else if (mClient.HasSetupSucceeded())
        {
            file.clear(output.Open(data->mPath, std::ios::app) ? std::ios::goodbit : std::ios::badbit);
        }
        mTotal = mClient.GetTotalLenght();

        if (!mClient.HasSetupSucceeded())
        {
            // A failed connection, or an answer that is no continuation of the
            // file, may be tried again; anything else is a refusal.
            const int result = mClient.GetResult();
            status = result == HttpClient::kResultConnectionFailed || result == HttpClient::kResultInterrupted
                         ? kDownloadStopped
                         : kDownloadFailed;
            reason = mClient.LastError();
        }
        else
        {
            mProgress = mClient.GetProgress();
            while (mClient.HasBytesToRead())
            {
                if (StopRequested(ticket))
                {
                    status = kDownloadStopped;
                    reason = "stopped on request";
                    break;
                }
                if (mClient.Read(file) == 0)
                {
                    status = kDownloadStopped;
                    reason = "the transfer stalled";
                    break;
                }
                progressed = true;
                mProgress = mClient.GetProgress();
                mPosition = mClient.GetPosition();
            }
            if (mClient.GetResult() == HttpClient::kResultInterrupted)
                status = kDownloadStopped;
            else if (mClient.GetResult() == HttpClient::kResultError)
                status = kDownloadFailed;
            if (status != kDownloading && !mClient.LastError().empty())
                reason = mClient.LastError();
        }

        output.Close();
        mStreamHashed = hashing && mStreamDigest.Usable();
        LogDownload(kLogInfo, "Download complete (", target, ")");

        if (status == kDownloading)
        {
            status = CheckDownload(data, target);
            reason = mCheckFailure;
        }
    }
    catch (const std::exception& e)
    {
        mStreamHashed = false;
        LogDownload(kLogError, "Error while downloading ", HttpClient::MaskPassword(data->mUrl), " to ", data->mPath,
                    " : ", ExceptionText(e));
        status = kDownloadFailed;
        reason = ExceptionText(e);
    }
    CountFailure(*data, status == kDownloadStopped && !StopRequested(ticket), progressed);
    Publish(ticket, status, reason);
}

void DownloaderBackgrounder::CountFailure(const Data& data, bool failedAttempt, bool progressed)
{
    if (!failedAttempt)
    {
        mFailuresInARow = 0;
        return;
    }
    // A cut after some progress is a new drop: its spacing starts over.
    mFailuresInARow = progressed ? 1 : mFailuresInARow + 1;
    mFailedUrl = data.mUrl;
    mFailedPath = data.mPath;
}

bool DownloaderBackgrounder::WaitBeforeAttempt(Ticket ticket, const Data& data)
{
    if (mFailuresInARow == 0 || data.mUrl != mFailedUrl || data.mPath != mFailedPath)
    {
        mFailuresInARow = 0;
        return true;
    }
    const std::chrono::milliseconds wait = mSpacing.Next(mFailuresInARow);
    // Tenths of a second are what a reader of the log needs.
    const long long tenths = (wait.count() + 50) / 100;
    const std::string seconds = std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
    LogDownload(kLogInfo, "Waiting ", seconds, " s before trying ", HttpClient::MaskPassword(data.mUrl), " again (",
                mFailuresInARow, mFailuresInARow == 1 ? " failed attempt" : " failed attempts", " in a row)");
    std::unique_lock<std::mutex> lock(mTicketMutex);
    return !mWake.wait_for(lock, wait, [this, ticket] { return StopRequested(ticket); });
}

int DownloaderBackgrounder::CheckDownload(std::shared_ptr<Data> data, boost::filesystem::path file)
{
    int result = kDownloadCompleted;
    mCheckFailure.clear();
    if (mTotal > 0)
    {
        mPosition = Check::ComputeSize(file);
        if (mPosition != mTotal)
        {
            LogDownload(kLogError, "The size of ", file.string(), " is ", mPosition, " while ", mTotal, " is expected");
            result = kDownloadFailed;
            mCheckFailure = "size mismatch: " + std::to_string(mPosition) + " bytes while " + std::to_string(mTotal) +
                            " are expected";
        }
    }
    else
    {
        LogDownload(kLogError, "Invalid expected size for ", data->mPath, " (", mTotal, ")");
    }

    mChecksum.clear();
    if (data->mExpectedChecksum.empty())
    {
        LogDownload(kLogWarning, "No expected checksum for ", file.string(), ". Can't verify download.");
    }
    else
    {
        mChecksum = FileChecksum(file);
        LogDownload(kLogDebug, "Checksum : '", mChecksum, "'. Expected: '", data->mExpectedChecksum, "'");
        if (mChecksum != data->mExpectedChecksum)
        {
            LogDownload(kLogError, "Bad checksum for ", file.string());
            result = kDownloadFailed;
            if (mCheckFailure.empty())
                mCheckFailure = "checksum mismatch";
        }
    }
    mStreamHashed = false;
    return result;
}

std::string DownloaderBackgrounder::FileChecksum(const boost::filesystem::path& file)
{
    if (mStreamHashed)
    {
        mStreamHashed = false;
        // The digest of the bytes written stands for the file only when the
        // file is what was written: a regular file of as many bytes.
        boost::system::error_code error;
        if (boost::filesystem::is_regular_file(file, error) && !error &&
            Check::ComputeSize(file) == mStreamDigest.Bytes())
            return mStreamDigest.Finish();
    }
    return Check::ComputeChecksum(file);
}

} // namespace UpdateManager
} // namespace Norvale
