#include "updatemanager/src/resources/HttpClient.h"

#include "basictools/logger/CLog.h"
#include "updatemanager/src/resources/HttpBody.h"
#include "updatemanager/src/resources/TextTools.h"

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPCredentials.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <istream>
#include <limits>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

namespace Norvale {
namespace UpdateManager {

namespace {

template <typename... Args>
void LogWeb(ELogLevel level, const Args&... args)
{
    CSingleton<CLog>::getInstance()->buildLog("web", level, args...);
}

// An unsigned decimal number in a Content-Range value from `from` on (leading
// blanks skipped, stops at the first non-digit); false without digits or past 64 bits.
bool ParseUnsigned(const std::string& text, std::size_t from, uint64_t& total)
{
    std::size_t i = from;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i])))
        return false;
    uint64_t value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
    {
        const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    total = value;
    return true;
}

// Once per process: OpenSSL and POCO's SSL manager.
void InitializeTls()
{
    static std::once_flag once;
    std::call_once(once, [] { Poco::Net::initializeSSL(); });
}

} // namespace

// Plain and TLS sessions differ only in their POCO class; both expose the
// session's raw read so that the body can be framed by HttpBodyStream.
class PlainPocoSession : public Poco::Net::HTTPClientSession
{
public:
    int ReadRaw(char* buffer, std::streamsize length) { return read(buffer, length); }
};

class SecurePocoSession : public Poco::Net::HTTPSClientSession
{
public:
    explicit SecurePocoSession(Poco::Net::Context::Ptr context) : Poco::Net::HTTPSClientSession(std::move(context)) {}
    int ReadRaw(char* buffer, std::streamsize length) { return read(buffer, length); }
};

// Holds the one POCO session of a client, replacing it by the other kind when the
// scheme switches between http and https, and gives the body framing the raw
// bytes that follow a response header.
class HttpSession : public HttpRawSource
{
public:
    // Connections are kept between requests (POCO asks the server to close
    // them unless told otherwise); an answer not read cleanly to its end
    // drops its connection (HttpClient::Setup).
    HttpSession() : mPlain(new PlainPocoSession()) { mPlain->setKeepAlive(true); }

    Poco::Net::HTTPClientSession& Get()
    {
        if (mPlain)
            return *mPlain;
        return *mSecure;
    }

    bool IsSecure() const { return static_cast<bool>(mSecure); }

    void UseKind(bool secure, const Poco::Timespan& timeout)
    {
        if (secure == IsSecure())
            return;
        if (secure)
        {
            mPlain.reset();
            mSecure.reset(new SecurePocoSession(TlsContext()));
        }
        else
        {
            mSecure.reset();
            mPlain.reset(new PlainPocoSession());
        }
        Get().setKeepAlive(true);
        Get().setTimeout(timeout);
    }

    // While set, asked before every body read for the receive time-out to use.
    void BoundReads(std::function<long()> timeoutMs) { mReadTimeoutMs = std::move(timeoutMs); }

    int ReadRaw(char* buffer, std::streamsize length) override
    {
        if (mReadTimeoutMs)
            SetConnectedTimeout(mReadTimeoutMs());
        return mPlain ? mPlain->ReadRaw(buffer, length) : mSecure->ReadRaw(buffer, length);
    }

    // The session's time-out for new connections, and the open connection's too
    // (POCO applies its time-out to a socket only when it connects).
    void SetTimeout(long milliseconds)
    {
        const Poco::Timespan timeout(static_cast<Poco::Timespan::TimeDiff>(milliseconds) * 1000);
        Get().setTimeout(timeout);
        SetConnectedTimeout(milliseconds);
    }

private:
    // The server's certificate must chain to the system's trust store (OpenSSL's
    // default paths) and name the host; anything else fails the connection.
    Poco::Net::Context::Ptr TlsContext()
    {
        if (!mContext)
        {
            InitializeTls();
            Poco::Net::Context::Params params;
            params.verificationMode = Poco::Net::Context::VERIFY_STRICT;
            params.verificationDepth = 9;
            params.loadDefaultCAs = true;
            params.cipherList = "DEFAULT";
            mContext = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, params);
            mContext->requireMinimumProtocol(Poco::Net::Context::PROTO_TLSV1_2);
        }
        return mContext;
    }

    void SetConnectedTimeout(long milliseconds)
    {
        if (!Get().connected())
            return;
        const Poco::Timespan timeout(static_cast<Poco::Timespan::TimeDiff>(milliseconds) * 1000);
        Get().socket().setReceiveTimeout(timeout);
        Get().socket().setSendTimeout(timeout);
    }

    std::unique_ptr<PlainPocoSession> mPlain;
    std::unique_ptr<SecurePocoSession> mSecure;
    Poco::Net::Context::Ptr mContext;
    std::function<long()> mReadTimeoutMs;
};

HttpClient::HttpClient()
    : mSession(new HttpSession())
    , mResponseStream(nullptr)
    , mBuffer{}
    , mBytesRead(0)
    , mProgress(0.0)
    , mPosition(0)
    , mResult(kResultNone)
    , mSetupSucceeded(false)
    , mContentLength(0)
    , mStartingPosition(0)
    , mBody(new HttpBodyStream())
    , mConnectionDirty(false)
    , mTimeoutMs(kDefaultTimeoutMs)
    , mRestarted(false)
    , mHasDeadline(false)
{
    mSession->Get().setTimeout(Poco::Timespan(static_cast<Poco::Timespan::TimeDiff>(mTimeoutMs) * 1000));
}

HttpClient::~HttpClient() = default;

HttpClient& HttpClient::StartingAt(long offset)
{
    mStartingPosition = offset;
    return *this;
}

void HttpClient::SetTimeout(long milliseconds)
{
    mTimeoutMs = milliseconds;
    mSession->Get().setTimeout(Poco::Timespan(static_cast<Poco::Timespan::TimeDiff>(mTimeoutMs) * 1000));
}

void HttpClient::SetDeadline(std::chrono::steady_clock::time_point deadline)
{
    mHasDeadline = true;
    mDeadline = deadline;
    mSession->BoundReads([this] { return StepTimeoutMs(); });
}

void HttpClient::ClearDeadline()
{
    mHasDeadline = false;
    mSession->BoundReads(nullptr);
}

bool HttpClient::DeadlinePassed() const
{
    return mHasDeadline && std::chrono::steady_clock::now() >= mDeadline;
}

long HttpClient::StepTimeoutMs() const
{
    if (!mHasDeadline)
        return mTimeoutMs;
    // Rounded up, so that a time-out never fires before the deadline.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(mDeadline - std::chrono::steady_clock::now()).count();
    if (left <= 0)
        throw Poco::TimeoutException("no time left for this answer");
    return static_cast<long>(std::min<long long>(left, mTimeoutMs));
}

void HttpClient::Abandon(const std::string& reason)
{
    mLastError = reason;
    mResponseStream = nullptr;
    try
    {
        ResetSession();
    }
    catch (const std::exception&)
    {
    }
}

const std::string& HttpClient::LastError() const
{
    return mLastError;
}

bool HttpClient::HasRestarted() const
{
    return mRestarted;
}

long HttpClient::GetTimeout() const
{
    return mTimeoutMs;
}

void HttpClient::ResetSession()
{
    mSession->Get().reset();
    mConnectionDirty = false;
}

std::string HttpClient::MaskPassword(const std::string& url)
{
    const std::size_t schemeEnd = url.find("://");
    const std::size_t authorityBegin = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    const std::size_t authorityEnd = std::min(url.find_first_of("/?#", authorityBegin), url.size());
    const std::size_t at = url.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
    if (at == std::string::npos || at < authorityBegin)
        return url;
    const std::size_t colon = url.find(':', authorityBegin);
    if (colon == std::string::npos || colon > at || colon + 1 == at)
        return url;
    return url.substr(0, colon + 1) + kMaskedPassword + url.substr(at);
}

HttpClient& HttpClient::Setup(const std::string& url)
{
    mResult = kResultNone;
    mProgress = 0.0;
    mBytesRead = 0;
    mSetupSucceeded = false;
    mResponseStream = nullptr;
    mRestarted = false;
    mLastError.clear();
    mStatusCode = 0;

    std::string repaired = url;
    if (!StartsWithNoCase(repaired, "http:/") && !StartsWithNoCase(repaired, "https:/"))
        repaired = "http://" + repaired;

    const Poco::URI uri(repaired);
    LogWeb(kLogDebug, "Request URI: ", MaskPassword(uri.toString()));

    try
    {
        const bool secure = uri.getScheme() == "https";
        const Poco::Timespan timeout(static_cast<Poco::Timespan::TimeDiff>(mTimeoutMs) * 1000);
        if (secure != mSession->IsSecure())
        {
            ResetSession();
            mSession->UseKind(secure, timeout);
        }
        Poco::Net::HTTPClientSession& session = mSession->Get();
        if (session.getHost() != uri.getHost() || session.getPort() != uri.getPort())
        {
            ResetSession();
            session.setHost(uri.getHost());
            session.setPort(uri.getPort());
        }
        else if (mConnectionDirty)
        {
            // The previous body was not read to its end; its rest must not be
            // taken for this request's answer.
            ResetSession();
        }
        // Connecting, sending and the header get what is left before a deadline;
        // a kept connection may still carry an earlier request's shorter time-out.
        mSession->SetTimeout(StepTimeoutMs());

        std::string target = uri.getPathAndQuery();
        if (target.empty())
            target = "/";
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, target, Poco::Net::HTTPMessage::HTTP_1_1);

        if (!uri.getUserInfo().empty())
        {
            std::string user;
            std::string password;
            Poco::Net::HTTPCredentials::extractCredentials(uri, user, password);
            LogWeb(kLogDebug, "Authenticate with ", user, ":", password.empty() ? "" : kMaskedPassword);
            Poco::Net::HTTPBasicCredentials(user, password).authenticate(request);
        }

        const int64_t start = mStartingPosition;
        if (start > 0)
            request.set("Range", "bytes=" + std::to_string(start) + "-");

        Poco::Net::HTTPResponse response;
        session.sendRequest(request);
        std::istream& received = session.receiveResponse(response);
        mConnectionDirty = true;
        if (!received)
        {
            mSetupSucceeded = false;
            ResetSession();
            mResult = kResultConnectionFailed;
            mLastError = "connection failed: no answer";
            return *this;
        }

        if (CSingleton<CLog>::getInstance()->IsEnabled("web", kLogDebug))
        {
            std::ostringstream header;
            response.write(header);
            LogWeb(kLogDebug, "Response Header: ", header.str());
        }

        const int status = response.getStatus();
        mStatusCode = status;
        const bool chunked = response.getChunkedTransferEncoding();
        const bool announced = !chunked && response.hasContentLength();
        mContentLength = announced ? response.getContentLength64() : -1;
        if (chunked)
            mBody->Start(mSession.get(), HttpBodyStream::Mode::kChunked, -1);
        else if (announced)
            mBody->Start(mSession.get(), HttpBodyStream::Mode::kFixed, response.getContentLength64());
        else if (status == 204 || status == 304)
            mBody->Start(mSession.get(), HttpBodyStream::Mode::kFixed, 0);
        else
            mBody->Start(mSession.get(), HttpBodyStream::Mode::kUntilClose, -1);
        mResponseStream = mBody.get();
        mSetupSucceeded =
            (status == Poco::Net::HTTPResponse::HTTP_OK || status == Poco::Net::HTTPResponse::HTTP_PARTIAL_CONTENT);

        if (status == Poco::Net::HTTPResponse::HTTP_OK && start > 0)
        {
            // The range was ignored and the whole resource follows: appended to
            // what the caller holds it would corrupt it, so it starts over.
            mStartingPosition = 0;
            mPosition = 0;
            mRestarted = true;
        }
        else if (status == Poco::Net::HTTPResponse::HTTP_PARTIAL_CONTENT &&
                 !CheckPartialContent(response.get("Content-Range", "")))
        {
            // Bytes from elsewhere in the resource are no continuation of the
            // output: the answer is dropped, as a cut one would be.
            mSetupSucceeded = false;
            mResponseStream = nullptr;
            mResult = kResultInterrupted;
            mLastError = "the server answered another range than from byte " + std::to_string(start);
        }

        if (status == Poco::Net::HTTPResponse::HTTP_REQUESTED_RANGE_NOT_SATISFIABLE)
        {
            const std::string& contentRange = response.get("Content-Range");
            const std::size_t slash = contentRange.rfind('/');
            if (slash != std::string::npos)
            {
                uint64_t total = 0;
                if (!ParseUnsigned(contentRange, slash + 1, total) ||
                    total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                {
                    LogWeb(kLogError, "Bad response header: Content-Range: ", contentRange);
                    mResult = kResultError;
                }
                else
                {
                    mContentLength = static_cast<int64_t>(total) - mStartingPosition;
                    mSetupSucceeded = (mContentLength == 0);
                }
            }
        }
        if (!mSetupSucceeded && mLastError.empty())
            mLastError = "HTTP status " + std::to_string(status) + " " + response.getReason();

        mProgress = static_cast<double>(mPosition) / static_cast<double>(mStartingPosition + mContentLength);
    }
    catch (const std::exception& e)
    {
        LogWeb(kLogError, "Error connecting to ", MaskPassword(url), ": ", ExceptionText(e));
        mSetupSucceeded = false;
        mResponseStream = nullptr;
        try
        {
            ResetSession();
        }
        catch (const std::exception&)
        {
        }
        mResult = kResultConnectionFailed;
        mLastError = "connection failed: " + ExceptionText(e);
    }
    return *this;
}

// A 206 continues the output only when its Content-Range ("bytes A-B/T")
// starts at the offset asked for.
bool HttpClient::CheckPartialContent(const std::string& contentRange)
{
    const int64_t start = mStartingPosition;
    std::size_t i = contentRange.find_first_not_of(" \t");
    const std::string unit = "bytes";
    bool readable = i != std::string::npos && contentRange.compare(i, unit.size(), unit) == 0;
    uint64_t first = 0;
    if (readable)
    {
        i = contentRange.find_first_not_of(" \t", i + unit.size());
        readable = i != std::string::npos && ParseUnsigned(contentRange, i, first) &&
                   first <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    }
    if (readable && static_cast<int64_t>(first) == start)
        return true;
    if (!readable && start == 0 && contentRange.empty())
        return true; // nothing was asked for but the whole, and nothing says otherwise
    LogWeb(kLogError, "Bad response header: Content-Range: ", contentRange);
    return false;
}

bool HttpClient::HasSetupSucceeded() const
{
    return mSetupSucceeded;
}

void HttpClient::FinishBody(bool reachedEnd)
{
    if (reachedEnd && mBody->ConsumedExactly())
        mConnectionDirty = false;
    mResponseStream = nullptr;
}

bool HttpClient::HasBytesToRead()
{
    if (!mResponseStream)
        return false;
    const int64_t length = mContentLength;
    if (length < 0 && mResponseStream->good())
    {
        // Without a length only the stream knows where the body ends: look ahead,
        // so that a body ending on a chunk boundary is not followed by an empty Read.
        mResponseStream->peek();
        mBody->MarkFailure();
    }
    if (mResponseStream->eof())
    {
        mResult = kResultComplete;
        FinishBody(true);
        return false;
    }
    // A body of unannounced length (-1) is read until it really ends.
    if (length >= 0 && mBytesRead >= length)
    {
        mResult = kResultComplete;
        FinishBody(mBytesRead == length);
        return false;
    }
    if (mResponseStream->good())
        return true;
    FinishBody(false);
    ResetSession();
    mResult = (length < 0 || mPosition < mStartingPosition + length) ? kResultInterrupted : kResultError;
    mLastError = "the answer broke off after " + std::to_string(mBytesRead) + " bytes";
    return false;
}

long HttpClient::Read(std::ostream& out)
{
    if (!mResponseStream)
        return 0;
    mResponseStream->read(mBuffer, static_cast<std::streamsize>(kChunkSize));
    const std::streamsize n = mResponseStream->gcount();
    mBody->MarkFailure();
    if (n > 0)
    {
        out.write(mBuffer, n);
        mPosition = out.fail() ? -1 : static_cast<int64_t>(out.tellp());
        mProgress = static_cast<double>(mPosition) / static_cast<double>(mStartingPosition + mContentLength);
        mBytesRead += n;
    }
    if (mResponseStream->bad())
        ResetSession();
    return static_cast<long>(n);
}

double HttpClient::GetProgress() const
{
    return mProgress;
}

long HttpClient::GetTotalLenght() const
{
    return static_cast<long>(mStartingPosition + mContentLength);
}

long HttpClient::GetPosition() const
{
    return static_cast<long>(mPosition);
}

int HttpClient::GetResult() const
{
    return mResult;
}

} // namespace UpdateManager
} // namespace Norvale
