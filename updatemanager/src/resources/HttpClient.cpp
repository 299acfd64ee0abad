#include "updatemanager/src/resources/HttpClient.h"

#include "basictools/logger/CLog.h"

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
#include <istream>
#include <limits>
#include <mutex>
#include <sstream>
#include <vector>

namespace Norvale {
namespace UpdateManager {

namespace {

template <typename... Args>
void LogWeb(ELogLevel level, const Args&... args)
{
    CSingleton<CLog>::getInstance()->buildLog("web", level, args...);
}

bool StartsWithNoCase(const std::string& text, const char* prefix)
{
    const std::size_t n = std::strlen(prefix);
    if (text.size() < n)
        return false;
    for (std::size_t i = 0; i < n; ++i)
    {
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

std::string ExceptionText(const std::exception& e)
{
    if (const auto* poco = dynamic_cast<const Poco::Exception*>(&e))
        return poco->displayText();
    return e.what();
}

// The text after the last '/' of a Content-Range value as an unsigned decimal
// number (leading blanks skipped, stops at the first non-digit).
bool ParseRangeTotal(const std::string& text, std::size_t from, uint64_t& total)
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
    explicit SecurePocoSession(Poco::Net::Context::Ptr context) : Poco::Net::HTTPSClientSession(context) {}
    int ReadRaw(char* buffer, std::streamsize length) { return read(buffer, length); }
};

// Holds the one POCO session of a client, replacing it by the other kind when the
// scheme switches between http and https.
class HttpSession
{
public:
    HttpSession() : mPlain(new PlainPocoSession()) {}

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
        Get().setTimeout(timeout);
    }

    int ReadRaw(char* buffer, std::streamsize length)
    {
        return mPlain ? mPlain->ReadRaw(buffer, length) : mSecure->ReadRaw(buffer, length);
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

    std::unique_ptr<PlainPocoSession> mPlain;
    std::unique_ptr<SecurePocoSession> mSecure;
    Poco::Net::Context::Ptr mContext;
};

// The body of one response, framed by us over the session's socket: a fixed
// length, chunked transfer coding, or up to the peer's close. Failures never
// escape as exceptions: the stream ends and Failed() tells a cut or a receive
// error from a real end, so partial data before a cut still reaches the caller.
class HttpBodyStream : public std::istream
{
    class Buf : public std::streambuf
    {
    public:
        enum class Mode
        {
            kFixed,
            kChunked,
            kUntilClose
        };

        // Large receives keep the number of socket reads low; callers still get
        // their data in chunks of their own size.
        static constexpr std::size_t kReceiveSize = 256 * 1024;

        Buf() : mRaw(kReceiveSize) {}

        void Start(HttpSession* session, Mode mode, int64_t length)
        {
            mSession = session;
            mMode = mode;
            mRemaining = mode == Mode::kFixed ? length : 0;
            mChunkState = ChunkState::kSize;
            mBegin = mEnd = 0;
            mFinished = false;
            mFailed = false;
            setg(mRaw.data(), mRaw.data(), mRaw.data());
            if (mode == Mode::kFixed && length == 0)
                mFinished = true;
        }

        bool Finished() const { return mFinished; }
        bool Failed() const { return mFailed; }
        // Whether the connection's next byte is the next response's first one.
        bool ConsumedExactly() const { return mFinished && !mFailed && mMode != Mode::kUntilClose && mBegin == mEnd; }

    protected:
        int_type underflow() override
        {
            if (gptr() < egptr())
                return traits_type::to_int_type(*gptr());
            if (mFinished || mFailed || !mSession)
                return traits_type::eof();
            try
            {
                switch (mMode)
                {
                case Mode::kFixed:
                    return UnderflowFixed();
                case Mode::kChunked:
                    return UnderflowChunked();
                case Mode::kUntilClose:
                    return UnderflowUntilClose();
                }
            }
            catch (const std::exception&)
            {
                mFailed = true;
            }
            return traits_type::eof();
        }

        std::streamsize xsgetn(char* s, std::streamsize n) override
        {
            std::streamsize done = 0;
            while (done < n)
            {
                std::streamsize available = egptr() - gptr();
                if (available == 0)
                {
                    if (traits_type::eq_int_type(underflow(), traits_type::eof()))
                        break;
                    available = egptr() - gptr();
                }
                const std::streamsize take = std::min(available, n - done);
                std::memcpy(s + done, gptr(), static_cast<std::size_t>(take));
                gbump(static_cast<int>(take));
                done += take;
            }
            return done;
        }

    private:
        enum class ChunkState
        {
            kSize,
            kData,
            kDataEnd,
            kDone
        };

        // Receives more raw bytes behind those not yet consumed; false at the peer's close.
        bool Fill(std::size_t limit)
        {
            if (mBegin == mEnd)
                mBegin = mEnd = 0;
            else if (mEnd == mRaw.size())
            {
                std::memmove(mRaw.data(), mRaw.data() + mBegin, mEnd - mBegin);
                mEnd -= mBegin;
                mBegin = 0;
            }
            std::size_t room = mRaw.size() - mEnd;
            if (limit > 0 && limit < room)
                room = limit;
            const int n = mSession->ReadRaw(mRaw.data() + mEnd, static_cast<std::streamsize>(room));
            if (n <= 0)
                return false;
            mEnd += static_cast<std::size_t>(n);
            return true;
        }

        int_type Deliver(std::size_t count)
        {
            char* begin = mRaw.data() + mBegin;
            setg(begin, begin, begin + count);
            mBegin += count;
            return traits_type::to_int_type(*begin);
        }

        int_type UnderflowFixed()
        {
            if (mRemaining <= 0)
            {
                mFinished = true;
                return traits_type::eof();
            }
            // Never ask for more than the body holds: what follows belongs to the
            // connection's next response.
            if (mBegin == mEnd && !Fill(static_cast<std::size_t>(std::min<int64_t>(mRemaining, mRaw.size()))))
            {
                mFailed = true; // the peer closed before the announced length
                return traits_type::eof();
            }
            const std::size_t count = static_cast<std::size_t>(std::min<int64_t>(mRemaining, mEnd - mBegin));
            mRemaining -= static_cast<int64_t>(count);
            return Deliver(count);
        }

        int_type UnderflowUntilClose()
        {
            if (mBegin == mEnd && !Fill(0))
            {
                mFinished = true;
                return traits_type::eof();
            }
            return Deliver(mEnd - mBegin);
        }

        // One line of the chunked framing, without its CR LF; false on a cut or
        // a line too long to be framing.
        bool ReadLine(std::string& line)
        {
            line.clear();
            for (;;)
            {
                while (mBegin < mEnd)
                {
                    const char c = mRaw[mBegin++];
                    if (c == '\n')
                    {
                        if (!line.empty() && line.back() == '\r')
                            line.pop_back();
                        return true;
                    }
                    line.push_back(c);
                    if (line.size() > 4096)
                        return false;
                }
                if (!Fill(0))
                    return false;
            }
        }

        int_type UnderflowChunked()
        {
            std::string line;
            for (;;)
            {
                switch (mChunkState)
                {
                case ChunkState::kSize: {
                    if (!ReadLine(line))
                        return Fail();
                    std::size_t used = 0;
                    uint64_t size = 0;
                    for (; used < line.size() && std::isxdigit(static_cast<unsigned char>(line[used])); ++used)
                    {
                        if (size > (std::numeric_limits<uint64_t>::max() >> 4))
                            return Fail();
                        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(line[used])));
                        size = size * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
                    }
                    if (used == 0 || size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                        return Fail();
                    if (size == 0)
                    {
                        // Trailer fields up to the empty line end the body.
                        do
                        {
                            if (!ReadLine(line))
                                return Fail();
                        } while (!line.empty());
                        mChunkState = ChunkState::kDone;
                        mFinished = true;
                        return traits_type::eof();
                    }
                    mRemaining = static_cast<int64_t>(size);
                    mChunkState = ChunkState::kData;
                    break;
                }
                case ChunkState::kData: {
                    if (mBegin == mEnd && !Fill(0))
                        return Fail();
                    const std::size_t count = static_cast<std::size_t>(std::min<int64_t>(mRemaining, mEnd - mBegin));
                    mRemaining -= static_cast<int64_t>(count);
                    if (mRemaining == 0)
                        mChunkState = ChunkState::kDataEnd;
                    return Deliver(count);
                }
                case ChunkState::kDataEnd:
                    if (!ReadLine(line) || !line.empty())
                        return Fail();
                    mChunkState = ChunkState::kSize;
                    break;
                case ChunkState::kDone:
                    mFinished = true;
                    return traits_type::eof();
                }
            }
        }

        int_type Fail()
        {
            mFailed = true;
            return traits_type::eof();
        }

        HttpSession* mSession = nullptr;
        Mode mMode = Mode::kFixed;
        int64_t mRemaining = 0;
        ChunkState mChunkState = ChunkState::kSize;
        std::vector<char> mRaw;
        std::size_t mBegin = 0;
        std::size_t mEnd = 0;
        bool mFinished = false;
        bool mFailed = false;
    };

public:
    using Mode = Buf::Mode;

    HttpBodyStream() : std::istream(nullptr) { rdbuf(&mBuf); }

    void Start(HttpSession* session, Mode mode, int64_t length)
    {
        mBuf.Start(session, mode, length);
        clear();
    }

    // A read that ran into a cut or a receive error leaves the stream bad rather
    // than at its end, so nobody takes it for a complete body.
    void MarkFailure()
    {
        if (mBuf.Failed())
            clear(std::ios::badbit);
    }

    bool ConsumedExactly() const { return mBuf.ConsumedExactly(); }

private:
    Buf mBuf;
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
            return *this;
        }

        if (CSingleton<CLog>::getInstance()->IsEnabled("web", kLogDebug))
        {
            std::ostringstream header;
            response.write(header);
            LogWeb(kLogDebug, "Response Header: ", header.str());
        }

        const int status = response.getStatus();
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
        mSetupSucceeded = (status == Poco::Net::HTTPResponse::HTTP_OK || status == Poco::Net::HTTPResponse::HTTP_PARTIAL_CONTENT);

        if (status == Poco::Net::HTTPResponse::HTTP_REQUESTED_RANGE_NOT_SATISFIABLE)
        {
            const std::string& contentRange = response.get("Content-Range");
            const std::size_t slash = contentRange.rfind('/');
            if (slash != std::string::npos)
            {
                uint64_t total = 0;
                if (!ParseRangeTotal(contentRange, slash + 1, total) ||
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
    }
    return *this;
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
