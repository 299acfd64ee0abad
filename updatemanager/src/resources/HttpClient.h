#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <iosfwd>
#include <memory>
#include <string>

namespace Poco {
class URI;
namespace Net {
class HTTPResponse;
}
} // namespace Poco

namespace Norvale {
namespace UpdateManager {

class HttpSession;
class HttpBodyStream;

// Fetches one URL at a time with an HTTP/1.1 GET, optionally from a byte offset,
// and moves the body into a caller's stream one chunk (at most kChunkSize bytes)
// per Read. One object is reused for many requests.
//
// Calling order: optionally StartingAt, then Setup; if HasSetupSucceeded(), call
// Read(out) while HasBytesToRead(); then GetResult() (kResultComplete = whole body).
// Driven by one thread at a time; the atomics may be polled from any thread.
class HttpClient
{
public:
    static constexpr int kResultNone = 0;
    static constexpr int kResultComplete = 1;
    static constexpr int kResultError = 3;
    static constexpr int kResultInterrupted = 4;
    static constexpr int kResultConnectionFailed = 5;

    static constexpr std::size_t kChunkSize = 8192;
    // Connecting, and every wait for bytes, gives up after this long, so that
    // a network that silently drops packets fails an attempt rather than hangs.
    static constexpr long kDefaultTimeoutMs = 10000;
    // Redirects followed for one request (301, 302, 303, 307, 308).
    static constexpr int kMaxRedirects = 5;

    HttpClient();
    ~HttpClient();

    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;
    HttpClient(HttpClient&&) = delete;
    HttpClient& operator=(HttpClient&&) = delete;

    // Offset for the next Setup; 0 or less asks for the whole resource.
    HttpClient& StartingAt(long offset);

    // Sends the GET and reads the response header, following redirects (at
    // most kMaxRedirects; never from https to http, nor to another scheme)
    // and going through the proxy the environment names for each URL
    // (ProxySettings). Throws only when the URL cannot be parsed as a URI;
    // network failures end up in GetResult().
    HttpClient& Setup(const std::string& url);

    bool HasSetupSucceeded() const;
    // True when the last Setup got a 200 answer to a ranged request: the server
    // sends the whole resource, so the offset is back to 0 and the caller must
    // write the body from the beginning of its output, not after what it holds.
    bool HasRestarted() const;
    // Whether another Read should be made; sets the final result when false.
    bool HasBytesToRead();
    // Moves up to kChunkSize body bytes to out; returns how many (0 when none).
    long Read(std::ostream& out);

    double GetProgress() const;
    // Offset plus the announced length. (The name's spelling is part of the API.)
    long GetTotalLenght() const;
    long GetPosition() const;
    int GetResult() const;
    // Why the last request failed, in a few words for a person (no URL); ""
    // while nothing failed.
    const std::string& LastError() const;
    // The status code of the last answer; 0 when none arrived.
    int GetStatusCode() const { return mStatusCode; }

    // Connect and receive time-out; kDefaultTimeoutMs unless changed (tests shorten it).
    void SetTimeout(long milliseconds);
    long GetTimeout() const;

    // The URL with the password of its user information replaced by
    // kMaskedPassword, for log lines.
    static std::string MaskPassword(const std::string& url);
    static constexpr const char* kMaskedPassword = "***";

protected:
    // Bounds everything the following requests do (connecting, sending, the
    // header, every body read) by one point in time, on top of the time-out.
    void SetDeadline(std::chrono::steady_clock::time_point deadline);
    void ClearDeadline();
    bool DeadlinePassed() const;
    // Drops the answer being read and its connection; reason becomes LastError().
    void Abandon(const std::string& reason);
    // For a failure found by a caller in an answer read whole.
    void SetLastError(const std::string& reason) { mLastError = reason; }

private:
    void ResetSession();
    void FinishBody(bool reachedEnd);
    // The time-out for the next blocking step: the time-out, or less when the
    // deadline is nearer. Throws Poco::TimeoutException once the deadline passed.
    long StepTimeoutMs() const;
    bool CheckPartialContent(const std::string& contentRange);
    // One request and its response header; false (with the result set) when
    // no answer came.
    bool Exchange(const std::string& url, const Poco::URI& uri, const std::string& userInfo, bool redirected,
                  Poco::Net::HTTPResponse& response);
    // Takes a final answer (not a redirect) as the one to read.
    void Accept(Poco::Net::HTTPResponse& response);
    void ConnectionFailed(const std::string& url, const Poco::URI* hop, const std::exception& e);
    // The URL a redirect leads to; why it is refused, or "".
    static std::string NextHop(const Poco::URI& from, const std::string& location, Poco::URI& next);

    std::unique_ptr<HttpSession> mSession;
    std::istream* mResponseStream;
    char mBuffer[kChunkSize];
    int64_t mBytesRead;
    std::atomic<double> mProgress;
    std::atomic<int64_t> mPosition;
    int mResult;
    bool mSetupSucceeded;
    std::atomic<int64_t> mContentLength;
    std::atomic<int64_t> mStartingPosition;

    // Our own framing of the body over the session's socket (fixed length,
    // chunked, or up to the connection's close); mResponseStream points into it.
    std::unique_ptr<HttpBodyStream> mBody;
    // True once a response arrived whose body was not read cleanly to its end:
    // its rest would be taken for the next response on a kept connection.
    bool mConnectionDirty;
    long mTimeoutMs;
    bool mRestarted;
    bool mHasDeadline;
    std::chrono::steady_clock::time_point mDeadline;
    std::string mLastError;
    int mStatusCode = 0;
    bool mViaProxy = false;
};

} // namespace UpdateManager
} // namespace Norvale
