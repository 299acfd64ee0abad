#include "updatemanager/src/resources/HttpClient.h"

#include "basictools/logger/CLog.h"
#include "updatemanager/src/resources/HttpBody.h"
#include "updatemanager/src/resources/ProxySettings.h"
#include "updatemanager/src/resources/TextTools.h"

#include <Poco/Base64Encoder.h>
#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPCredentials.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <istream>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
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

// A proxy that could not be reached, or that would not forward the request.
class ProxyFailure : public std::runtime_error
{
public:
    enum class Kind
    {
        kUnreachable, // no connection to the proxy itself
        kTransient,   // the proxy answered that it could not reach the server
        kRefused      // the proxy said no (authentication, policy)
    };
    ProxyFailure(Kind kind, const std::string& what) : std::runtime_error(what), mKind(kind) {}
    Kind GetKind() const { return mKind; }

private:
    Kind mKind;
};

// How proxies say that they could not reach the server (tinyproxy: 500).
bool IsGatewayFailure(int status)
{
    return status == 500 || status == 502 || status == 503 || status == 504;
}

// A host as it appears in a URL or a Host header: an IPv6 address in brackets.
std::string UrlHost(const std::string& host)
{
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string Authority(const std::string& host, uint16_t port)
{
    return UrlHost(host) + ":" + std::to_string(port);
}

std::string BasicToken(const std::string& user, const std::string& password)
{
    std::ostringstream text;
    Poco::Base64Encoder encoder(text);
    encoder.rdbuf()->setLineLength(0);
    encoder << user << ":" << password;
    encoder.close();
    return "Basic " + text.str();
}

// Asks the proxy on `tunnel` for a tunnel to host:port (CONNECT) and reads
// its answer; throws ProxyFailure unless it agrees. Nothing may follow the
// answer before the TLS handshake, so it is read a byte block at a time up
// to its blank line.
void OpenTunnel(Poco::Net::StreamSocket& tunnel, const std::string& host, uint16_t port, const ProxyRoute& proxy)
{
    const std::string authority = Authority(host, port);
    std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (proxy.HasCredentials())
        request += "Proxy-Authorization: " + BasicToken(proxy.user, proxy.password) + "\r\n";
    request += "\r\n";
    for (std::size_t sent = 0; sent < request.size();)
    {
        const int n = tunnel.sendBytes(request.data() + sent, static_cast<int>(request.size() - sent));
        if (n <= 0)
            throw ProxyFailure(ProxyFailure::Kind::kTransient, "the proxy at " + proxy.HostPort() + " hung up");
        sent += static_cast<std::size_t>(n);
    }
    constexpr std::size_t kMaxAnswer = 16384;
    std::string answer;
    char byte = 0;
    while (answer.size() < 4 || answer.compare(answer.size() - 4, 4, "\r\n\r\n") != 0)
    {
        if (answer.size() >= kMaxAnswer || tunnel.receiveBytes(&byte, 1) != 1)
            throw ProxyFailure(ProxyFailure::Kind::kTransient,
                               "no answer from the proxy at " + proxy.HostPort() + " to the tunnel request");
        answer += byte;
    }
    Poco::Net::HTTPResponse response;
    std::istringstream header(answer);
    response.read(header);
    const int status = response.getStatus();
    const std::string said = std::to_string(status) + " " + response.getReason();
    if (status >= 200 && status < 300)
        return;
    if (IsGatewayFailure(status))
        throw ProxyFailure(ProxyFailure::Kind::kTransient, "no answer from " + authority + " through the proxy at " +
                                                               proxy.HostPort() + " (HTTP status " + said + ")");
    throw ProxyFailure(ProxyFailure::Kind::kRefused, "the proxy at " + proxy.HostPort() + " refused the tunnel to " +
                                                         authority + " (HTTP status " + said + ")");
}

// The connection to the proxy itself: its failure is the proxy's, not the server's.
void ConnectToProxy(const std::function<void()>& connect, const ProxyRoute& proxy)
{
    try
    {
        connect();
    }
    catch (const Poco::Exception& e)
    {
        throw ProxyFailure(ProxyFailure::Kind::kUnreachable,
                           "proxy unreachable at " + proxy.HostPort() + " (" + e.displayText() + ")");
    }
}

} // namespace

// Plain and TLS sessions differ in their POCO class; both expose the session's
// raw read so that the body can be framed by HttpBodyStream, and both make
// their connections themselves: straight to the server, or through the
// proxy of their route (the request in absolute form for http, a CONNECT
// tunnel with TLS to the server inside it for https).
class PlainPocoSession : public Poco::Net::HTTPClientSession
{
public:
    explicit PlainPocoSession(const ProxyRoute& proxy) : mProxy(proxy)
    {
        if (!mProxy.direct)
            UseProxy(*this, mProxy);
    }
    int ReadRaw(char* buffer, std::streamsize length) { return read(buffer, length); }

    // POCO asks its own proxy settings where to connect; only host and port
    // go there, the credentials stay with the route.
    static void UseProxy(Poco::Net::HTTPClientSession& session, const ProxyRoute& proxy)
    {
        Poco::Net::HTTPClientSession::ProxyConfig config;
        config.host = proxy.host;
        config.port = proxy.port;
        config.authMethod = Poco::Net::HTTPClientSession::PROXY_AUTH_NONE;
        session.setProxyConfig(config);
    }

protected:
    void connect(const Poco::Net::SocketAddress& address) override
    {
        if (mProxy.direct)
            Poco::Net::HTTPClientSession::connect(address);
        else
            ConnectToProxy([&] { Poco::Net::HTTPClientSession::connect(address); }, mProxy);
    }
    std::string proxyRequestPrefix() const override { return "http://" + Authority(getHost(), getPort()); }
    void proxyAuthenticate(Poco::Net::HTTPRequest& /*request*/) override {}

private:
    ProxyRoute mProxy;
};

class SecurePocoSession : public Poco::Net::HTTPSClientSession
{
public:
    SecurePocoSession(const Poco::Net::Context::Ptr& context, const ProxyRoute& proxy)
        : Poco::Net::HTTPSClientSession(context)
        , mContext(context)
        , mProxy(proxy)
    {
        if (!mProxy.direct)
            PlainPocoSession::UseProxy(*this, mProxy);
    }
    int ReadRaw(char* buffer, std::streamsize length) { return read(buffer, length); }

protected:
    void connect(const Poco::Net::SocketAddress& address) override
    {
        if (mProxy.direct)
        {
            Poco::Net::HTTPSClientSession::connect(address);
            return;
        }
        const Poco::Timespan timeout = getTimeout();
        Poco::Net::StreamSocket tunnel;
        ConnectToProxy([&] { tunnel.connect(address, timeout); }, mProxy);
        tunnel.setReceiveTimeout(timeout);
        tunnel.setSendTimeout(timeout);
        tunnel.setNoDelay(true);
        OpenTunnel(tunnel, getHost(), getPort(), mProxy);
        // The server's certificate is checked for the server's name, as
        // without a proxy: the proxy only carries the bytes.
        attachSocket(Poco::Net::SecureStreamSocket::attach(tunnel, getHost(), mContext));
    }
    // Inside the tunnel the request goes to the server itself, in origin form
    // and without the proxy's credentials.
    std::string proxyRequestPrefix() const override { return ""; }
    void proxyAuthenticate(Poco::Net::HTTPRequest& /*request*/) override {}

private:
    Poco::Net::Context::Ptr mContext;
    ProxyRoute mProxy;
};

// Holds the one POCO session of a client, replacing it when the route changes
// (http or https, the proxy or none), and gives the body framing the raw
// bytes that follow a response header.
class HttpSession : public HttpRawSource
{
public:
    // Connections are kept between requests (POCO asks the server to close
    // them unless told otherwise); an answer not read cleanly to its end
    // drops its connection (HttpClient::Setup).
    HttpSession() : mPlain(new PlainPocoSession(ProxyRoute())) { mPlain->setKeepAlive(true); }

    Poco::Net::HTTPClientSession& Get()
    {
        if (mPlain)
            return *mPlain;
        return *mSecure;
    }

    bool IsSecure() const { return static_cast<bool>(mSecure); }
    const ProxyRoute& Route() const { return mRoute; }

    // True when the session was replaced (any connection is gone then).
    bool UseRoute(bool secure, const ProxyRoute& proxy, const Poco::Timespan& timeout)
    {
        const std::string key = RouteKey(proxy);
        if (secure == IsSecure() && key == mRouteKey)
            return false;
        mRoute = proxy;
        mRouteKey = key;
        if (secure)
        {
            mPlain.reset();
            mSecure.reset(new SecurePocoSession(TlsContext(), proxy));
        }
        else
        {
            mSecure.reset();
            mPlain.reset(new PlainPocoSession(proxy));
        }
        Get().setKeepAlive(true);
        Get().setTimeout(timeout);
        return true;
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
    static std::string RouteKey(const ProxyRoute& proxy)
    {
        if (proxy.direct)
            return std::string();
        return proxy.HostPort() + "\n" + proxy.user + "\n" + proxy.password;
    }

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
    ProxyRoute mRoute;
    std::string mRouteKey;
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

namespace {

bool IsRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool SameOrigin(const Poco::URI& a, const Poco::URI& b)
{
    return a.getScheme() == b.getScheme() && a.getHost() == b.getHost() && a.getPort() == b.getPort();
}

// The Host header: an IPv6 address in brackets, the port unless it is the scheme's own.
std::string HostHeader(const Poco::URI& uri)
{
    const uint16_t standard = uri.getScheme() == "https" ? 443 : 80;
    std::string host = UrlHost(uri.getHost());
    if (uri.getPort() != standard)
        host += ":" + std::to_string(uri.getPort());
    return host;
}

} // namespace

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

    const Poco::URI first(repaired);
    Poco::URI uri = first;
    std::set<std::string> asked{uri.toString()};
    for (int redirects = 0;; ++redirects)
    {
        // Credentials go to the server they were given for, never to another
        // one a redirect names.
        std::string userInfo = uri.getUserInfo();
        if (userInfo.empty() && SameOrigin(uri, first))
            userInfo = first.getUserInfo();
        Poco::Net::HTTPResponse response;
        if (!Exchange(url, uri, userInfo, redirects > 0, response))
            return *this;
        const int status = response.getStatus();
        if (!IsRedirect(status) || !response.has("Location"))
        {
            try
            {
                Accept(response);
            }
            catch (const std::exception& e)
            {
                ConnectionFailed(url, redirects > 0 ? &uri : nullptr, e);
            }
            return *this;
        }

        const std::string location = response.get("Location");
        Poco::URI next;
        std::string refusal = NextHop(uri, location, next);
        if (refusal.empty() && redirects >= kMaxRedirects)
            refusal =
                "more than " + std::to_string(kMaxRedirects) + " redirects from " + MaskPassword(first.toString());
        if (refusal.empty() && !asked.insert(next.toString()).second)
            refusal = "a redirect loop at " + MaskPassword(next.toString());
        // Its body is not read: the connection is dropped before the next request.
        mResponseStream = nullptr;
        if (!refusal.empty())
        {
            LogWeb(kLogError, "Redirect refused: ", refusal);
            mResult = kResultNone;
            mLastError = refusal;
            return *this;
        }
        LogWeb(kLogInfo, "Redirect (", status, ") from ", MaskPassword(uri.toString()), " to ",
               MaskPassword(next.toString()));
        uri = next;
    }
}

std::string HttpClient::NextHop(const Poco::URI& from, const std::string& location, Poco::URI& next)
{
    try
    {
        next = from;
        next.resolve(location);
    }
    catch (const Poco::Exception&)
    {
        return "an unreadable redirect to \"" + MaskPassword(location) + "\"";
    }
    next.setFragment("");
    const std::string scheme = next.getScheme();
    if (scheme != "http" && scheme != "https")
        return "a redirect to another scheme than http or https: " + MaskPassword(next.toString());
    if (from.getScheme() == "https" && scheme == "http")
        return "a redirect from https to http: " + MaskPassword(next.toString());
    return std::string();
}

bool HttpClient::Exchange(const std::string& url, const Poco::URI& uri, const std::string& userInfo, bool redirected,
                          Poco::Net::HTTPResponse& response)
{
    LogWeb(kLogDebug, "Request URI: ", MaskPassword(uri.toString()));
    mViaProxy = false;
    try
    {
        const bool secure = uri.getScheme() == "https";
        const ProxyRoute proxy = ProxySettings().For(uri.getScheme(), uri.getHost(), uri.getPort());
        if (!proxy.error.empty())
            throw ProxyFailure(ProxyFailure::Kind::kUnreachable, "unusable proxy setting: " + proxy.error);
        const Poco::Timespan timeout(static_cast<Poco::Timespan::TimeDiff>(mTimeoutMs) * 1000);
        if (mSession->UseRoute(secure, proxy, timeout))
            mConnectionDirty = false;
        mViaProxy = !proxy.direct;
        if (mViaProxy)
            LogWeb(kLogInfo, "Through the proxy ", MaskPassword(proxy.url), " (", proxy.variable, ") for ",
                   MaskPassword(uri.toString()));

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
        if (mViaProxy && !session.connected())
            ConnectToProxy([&] { Poco::Net::SocketAddress where(proxy.host, proxy.port); }, proxy);

        std::string target = uri.getPathAndQuery();
        if (target.empty())
            target = "/";
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, target, Poco::Net::HTTPMessage::HTTP_1_1);
        request.setHost(HostHeader(uri));

        if (!userInfo.empty())
        {
            Poco::URI withUser(uri);
            withUser.setUserInfo(userInfo);
            std::string user;
            std::string password;
            Poco::Net::HTTPCredentials::extractCredentials(withUser, user, password);
            LogWeb(kLogDebug, "Authenticate with ", user, ":", password.empty() ? "" : kMaskedPassword);
            Poco::Net::HTTPBasicCredentials(user, password).authenticate(request);
        }
        if (mViaProxy && !secure && proxy.HasCredentials())
            Poco::Net::HTTPBasicCredentials(proxy.user, proxy.password).proxyAuthenticate(request);

        const int64_t start = mStartingPosition;
        if (start > 0)
            request.set("Range", "bytes=" + std::to_string(start) + "-");

        session.sendRequest(request);
        std::istream& received = session.receiveResponse(response);
        mConnectionDirty = true;
        if (!received)
        {
            mSetupSucceeded = false;
            ResetSession();
            mResult = kResultConnectionFailed;
            mLastError = "connection failed: no answer";
            return false;
        }

        if (CSingleton<CLog>::getInstance()->IsEnabled("web", kLogDebug))
        {
            // A redirect may carry credentials (signed URLs, user:password@): the log never shows them.
            Poco::Net::HTTPResponse shown(response);
            if (shown.has("Location"))
                shown.set("Location", MaskPassword(shown.get("Location")));
            std::ostringstream header;
            shown.write(header);
            LogWeb(kLogDebug, "Response Header: ", header.str());
        }
        mStatusCode = response.getStatus();
        if (mViaProxy && !secure && IsGatewayFailure(mStatusCode))
        {
            // Through a proxy this is how an unreachable server shows: worth
            // another attempt, as a refused connection is.
            ResetSession();
            mResult = kResultConnectionFailed;
            mLastError = "no answer from " + Authority(uri.getHost(), uri.getPort()) + " through the proxy at " +
                         proxy.HostPort() + " (HTTP status " + std::to_string(mStatusCode) + " " +
                         response.getReason() + ")";
            LogWeb(kLogError, "Error connecting to ", MaskPassword(url), ": ", mLastError);
            return false;
        }
        return true;
    }
    catch (const std::exception& e)
    {
        ConnectionFailed(url, redirected ? &uri : nullptr, e);
        return false;
    }
}

void HttpClient::ConnectionFailed(const std::string& url, const Poco::URI* hop, const std::exception& e)
{
    const auto* proxyFailure = dynamic_cast<const ProxyFailure*>(&e);
    const std::string what = proxyFailure != nullptr ? std::string(e.what()) : ExceptionText(e);
    LogWeb(kLogError, "Error connecting to ", MaskPassword(url), ": ", what,
           hop != nullptr ? " (redirected to " + MaskPassword(hop->toString()) + ")" : "");
    mSetupSucceeded = false;
    mResponseStream = nullptr;
    try
    {
        ResetSession();
    }
    catch (const std::exception&)
    {
    }
    if (proxyFailure != nullptr)
    {
        mResult = proxyFailure->GetKind() == ProxyFailure::Kind::kRefused ? kResultNone : kResultConnectionFailed;
        mLastError = what;
    }
    else
    {
        mResult = kResultConnectionFailed;
        mLastError = "connection failed: " + what;
    }
}

void HttpClient::Accept(Poco::Net::HTTPResponse& response)
{
    const int status = response.getStatus();
    const int64_t start = mStartingPosition;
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
