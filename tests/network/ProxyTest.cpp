// Proxies named by the environment, with tinyproxy in the way: plain requests
// through it, https through a CONNECT tunnel verified with the server, the
// no_proxy exceptions, credentials, and a proxy that is not there.
#include "updatemanager/src/resources/Downloader.h"
#include "updatemanager/src/resources/HttpClient.h"
#include "updatemanager/src/resources/HttpResourceClient.h"

#include "tests/network/Peers.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FaultServer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/NginxServer.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"

#include <gtest/gtest.h>

#include <sstream>

using Norvale::UpdateManager::DownloaderBackgrounder;
using Norvale::UpdateManager::HttpClient;
using Norvale::UpdateManager::HttpResourceClient;
using namespace Norvale::Test;

namespace {

// The proxy variables of the machine running the tests must not leak in.
class Proxies : public ::testing::Test
{
protected:
    Proxies() : mLog({"web", "download"}), mBody(PatternBytes(40000, 6))
    {
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                                 "NO_PROXY", "HTTP_PROXY"})
            mClean.emplace_back(new ScopedEnv(name, std::nullopt));
        WriteFile(mDir.Path() / "file.bin", mBody);
        mServer.Route("{\"path\": \"/file.bin\", \"body_file\": " + FaultServer::Quote(mDir / "file.bin") + "}");
    }

    static std::string Fetch(HttpClient& client, const std::string& url)
    {
        std::ostringstream out;
        client.Setup(url);
        if (!client.HasSetupSucceeded())
            return "";
        while (client.HasBytesToRead())
            client.Read(out);
        return out.str();
    }

    std::vector<std::unique_ptr<ScopedEnv>> mClean;
    LogCapture mLog;
    TempDir mDir;
    std::string mBody;
    FaultServer mServer;
};

// The catalogue request and the download take the same road.
TEST_F(Proxies, PlainHttpGoesThroughTheProxyForTheCatalogueAndTheDownload)
{
    TinyProxy proxy;
    const ScopedEnv env("http_proxy", proxy.Url());
    mServer.Route(R"({"path": "/api/resources/soft/X/mac/latest", "body": "{\"total\": 0, \"resources\": []}"})");

    HttpResourceClient catalogue;
    boost::property_tree::ptree tree;
    ASSERT_TRUE(catalogue.Get(mServer.Url("/api/resources/soft/X/mac/latest"), tree, {})) << catalogue.LastError();
    DownloaderBackgrounder job("proxied");
    DownloaderBackgrounder::Data data;
    data.mUrl = mServer.Url("/file.bin");
    data.mPath = mDir / "download.bin";
    data.mExpectedChecksum = Md5Hex(mBody);
    job.HttpDownload(std::make_shared<DownloaderBackgrounder::Data>(data));
    EXPECT_EQ(job.mStatus, DownloaderBackgrounder::kDownloadCompleted) << job.LastError();
    EXPECT_TRUE(ReadFile(mDir.Path() / "download.bin") == mBody);

    EXPECT_TRUE(proxy.WaitForLog("GET " + mServer.Url("/api/resources/soft/X/mac/latest"))) << proxy.Log();
    EXPECT_TRUE(proxy.WaitForLog("GET " + mServer.Url("/file.bin"))) << proxy.Log();
    EXPECT_EQ(mServer.Requests().size(), 2u);
    EXPECT_EQ(mLog.Find("web", "Through the proxy " + proxy.Url() + " (http_proxy) for ").size(), 2u) << mLog.Dump();
}

TEST_F(Proxies, HttpsGoesThroughATunnelAndIsVerifiedWithTheServer)
{
    TempDir certificates;
    TestCertificates tls(certificates.Path().string());
    const ScopedEnv trust("SSL_CERT_FILE", tls.caCertificate);
    NginxServer::Options options;
    options.tlsCertificate = tls.serverCertificate;
    options.tlsKey = tls.serverKey;
    NginxServer nginx(mDir.Path().string(), options);
    NginxServer::Options untrusted = options;
    untrusted.tlsCertificate = tls.selfSignedCertificate;
    untrusted.tlsKey = tls.selfSignedKey;
    NginxServer stranger(mDir.Path().string(), untrusted);
    TinyProxy proxy;
    const ScopedEnv env("https_proxy", proxy.Url());

    HttpClient client;
    EXPECT_TRUE(Fetch(client, nginx.HttpsUrl("/file.bin")) == mBody) << client.LastError();
    EXPECT_TRUE(proxy.WaitForLog("CONNECT 127.0.0.1:" + std::to_string(nginx.HttpsPort()))) << proxy.Log();
    EXPECT_TRUE(nginx.WaitForAccessLog("GET /file.bin HTTP/1.1 200")) << "origin form, inside the tunnel";

    // The proxy carries the bytes; the certificate is still the server's to prove.
    const struct
    {
        const char* what;
        std::string url;
    } refusals[] = {
        {"a name the certificate does not hold", nginx.HttpsUrl("/file.bin", "localhost")},
        {"a certificate no trusted authority signed", stranger.HttpsUrl("/file.bin")},
    };
    for (const auto& r : refusals)
    {
        HttpClient refused;
        EXPECT_EQ(Fetch(refused, r.url), "") << r.what;
        EXPECT_EQ(refused.GetResult(), HttpClient::kResultConnectionFailed) << r.what;
    }
    EXPECT_TRUE(proxy.WaitForLog("CONNECT localhost:" + std::to_string(nginx.HttpsPort())));
}

struct NoProxyRow
{
    const char* what;
    std::string noProxy;
    bool direct;
};

TEST_F(Proxies, NoProxyEntriesGoStraightToTheServer)
{
    TinyProxy proxy;
    const ScopedEnv env("http_proxy", proxy.Url());
    const std::string port = std::to_string(mServer.Port());
    const NoProxyRow rows[] = {
        {"the address", "127.0.0.1", true},
        {"a range", "10.0.0.0/8,127.0.0.0/8", true},
        {"the address and its port", "127.0.0.1:" + port, true},
        {"everything", "*", true},
        {"another port", "127.0.0.1:" + std::to_string(mServer.Port() == 1 ? 2 : 1), false},
        {"another host", "example.com, .example.org", false},
    };
    int index = 0;
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.what);
        const ScopedEnv except("no_proxy", row.noProxy);
        const std::string url = mServer.Url("/file.bin?row=" + std::to_string(++index));
        HttpClient client;
        EXPECT_TRUE(Fetch(client, url) == mBody);
        if (!row.direct)
        {
            EXPECT_TRUE(proxy.WaitForLog("GET " + url)) << proxy.Log();
        }
        else
        {
            EXPECT_EQ(proxy.Log().find("GET " + url), std::string::npos) << proxy.Log();
        }
    }
}

TEST_F(Proxies, CredentialsAreSentToTheProxyAndMaskedEverywhere)
{
    TinyProxy proxy("ann", "s3cret");
    const std::string port = std::to_string(proxy.Port());
    {
        const ScopedEnv env("http_proxy", "http://ann:s3cret@127.0.0.1:" + port);
        HttpClient client;
        EXPECT_TRUE(Fetch(client, mServer.Url("/file.bin")) == mBody) << client.LastError();
        EXPECT_TRUE(mLog.Contains("Through the proxy http://ann:***@127.0.0.1:" + port + " (http_proxy)"))
            << mLog.Dump();
        EXPECT_FALSE(mServer.RequestsFor("/file.bin").at(0).Has("Proxy-Authorization"))
            << "the proxy's credentials are the proxy's";
    }
    {
        const ScopedEnv env("http_proxy", "http://ann:wr0ng@127.0.0.1:" + port);
        HttpClient client;
        EXPECT_EQ(Fetch(client, mServer.Url("/file.bin")), "");
        // tinyproxy says 401 where RFC 9110 has 407.
        EXPECT_TRUE(client.GetStatusCode() == 407 || client.GetStatusCode() == 401) << client.GetStatusCode();
        EXPECT_EQ(client.LastError().find("wr0ng"), std::string::npos);
    }
    {
        // The tunnel is asked for with them; inside it they are not sent.
        TempDir certificates;
        TestCertificates tls(certificates.Path().string());
        const ScopedEnv trust("SSL_CERT_FILE", tls.caCertificate);
        NginxServer::Options options;
        options.tlsCertificate = tls.serverCertificate;
        options.tlsKey = tls.serverKey;
        NginxServer nginx(mDir.Path().string(), options);
        const std::string origin = "127.0.0.1:" + std::to_string(nginx.HttpsPort());
        const std::string refusal = "the proxy at 127.0.0.1:" + port + " refused the tunnel to " + origin;
        const std::string at = "@127.0.0.1:" + port;
        for (const std::string setting : {"http://ann:s3cret", "http://ann:wr0ng"})
        {
            const ScopedEnv env("https_proxy", setting + at);
            HttpClient client;
            const std::string body = Fetch(client, nginx.HttpsUrl("/file.bin"));
            if (setting == "http://ann:s3cret")
            {
                EXPECT_TRUE(body == mBody) << client.LastError();
                continue;
            }
            EXPECT_EQ(body, "");
            EXPECT_EQ(client.GetResult(), HttpClient::kResultNone) << "a refusal, not worth another attempt";
            EXPECT_EQ(client.LastError().rfind(refusal + " (HTTP status 40", 0), 0u) << client.LastError();
        }
    }
    EXPECT_FALSE(mLog.Contains("s3cret")) << mLog.Dump();
    EXPECT_FALSE(mLog.Contains("wr0ng")) << mLog.Dump();
}

TEST_F(Proxies, AnUnreachableProxyFailsSayingSo)
{
    const std::string where = "127.0.0.1:" + std::to_string(FreePort()); // nothing listens there
    for (const char* variable : {"http_proxy", "all_proxy"})
    {
        SCOPED_TRACE(variable);
        const ScopedEnv env(variable, "http://user:pw1@" + where);
        HttpClient client;
        EXPECT_EQ(Fetch(client, variable == std::string("http_proxy") ? mServer.Url("/file.bin")
                                                                      : "https://127.0.0.1:1/file.bin"),
                  "");
        EXPECT_EQ(client.GetResult(), HttpClient::kResultConnectionFailed) << "worth another attempt";
        EXPECT_EQ(client.LastError().rfind("proxy unreachable at " + where + " (", 0), 0u) << client.LastError();
    }
    EXPECT_TRUE(mServer.Requests().empty()) << "never straight to the server";
    EXPECT_FALSE(mLog.Contains("pw1")) << mLog.Dump();
}

// Through a proxy, a server that cannot be reached shows as the proxy's error
// answer (tinyproxy: 500) to a plain request or to CONNECT: a failed
// connection, worth another attempt, as without a proxy.
TEST_F(Proxies, AServerTheProxyCannotReachIsAFailedConnection)
{
    TinyProxy proxy;
    const ScopedEnv plain("http_proxy", proxy.Url());
    const ScopedEnv secure("https_proxy", proxy.Url());
    const std::string gone = "127.0.0.1:" + std::to_string(FreePort());
    for (const std::string scheme : {"http", "https"})
    {
        HttpClient client;
        std::string url = scheme;
        url += "://" + gone;
        EXPECT_EQ(Fetch(client, url + "/file.bin"), "");
        EXPECT_EQ(client.GetResult(), HttpClient::kResultConnectionFailed) << client.LastError();
        EXPECT_EQ(client.LastError().rfind("no answer from " + gone + " through the proxy at 127.0.0.1:" +
                                               std::to_string(proxy.Port()) + " (HTTP status 5",
                                           0),
                  0u)
            << client.LastError();
    }
}

} // namespace
