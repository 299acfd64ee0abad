// Redirects, for the catalogue request and the download alike: which are
// followed, how far, where to, with whose credentials, and what a resume asks.
#include "updatemanager/src/resources/Downloader.h"
#include "updatemanager/src/resources/HttpClient.h"
#include "updatemanager/src/resources/HttpResourceClient.h"

#include "tests/support/FaultServer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/NginxServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"

#include <gtest/gtest.h>

#include <future>
#include <sstream>

using Norvale::UpdateManager::DownloaderBackgrounder;
using Norvale::UpdateManager::HttpClient;
using Norvale::UpdateManager::HttpResourceClient;
using namespace Norvale::Test;

namespace {

class Redirects : public ::testing::Test
{
protected:
    Redirects() : mLog({"web", "download"}), mBody(PatternBytes(60000, 4))
    {
        WriteFile(mDir.Path() / "body.bin", mBody);
        Serve("/store/final.bin");
    }

    void Serve(const std::string& path, const std::string& extra = "")
    {
        mServer.Route("{\"path\": " + FaultServer::Quote(path) + ", \"body_file\": " +
                      FaultServer::Quote(mDir / "body.bin") + (extra.empty() ? "" : ", " + extra) + "}");
    }

    void Redirect(const std::string& path, const std::string& location, int status = 302)
    {
        mServer.Route("{\"path\": " + FaultServer::Quote(path) + ", \"status\": " + std::to_string(status) +
                      ", \"body\": \"moved\\n\", \"headers\": [[\"Location\", " + FaultServer::Quote(location) + "]]}");
    }

    // Setup and the whole body; the body, or "" when the setup failed.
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

    LogCapture mLog;
    TempDir mDir;
    std::string mBody;
    FaultServer mServer;
};

struct HopCase
{
    int status;
    const char* location; // "ABSOLUTE" stands for the full URL of /store/final.bin
};

TEST_F(Redirects, EveryRedirectStatusIsFollowedToARelativeOrAbsoluteLocation)
{
    const HopCase cases[] = {
        {301, "/store/final.bin"}, {302, "final.bin"},        {303, "../store/final.bin?x=1"},
        {307, "ABSOLUTE"},         {308, "/store/final.bin"},
    };
    for (const auto& c : cases)
    {
        const std::string location =
            std::string(c.location) == "ABSOLUTE" ? mServer.Url("/store/final.bin") : std::string(c.location);
        SCOPED_TRACE(std::to_string(c.status) + " to " + location);
        mServer.Reset();
        mLog.Clear();
        Serve("/store/final.bin");
        // "final.bin" is resolved against the URL that was asked for, /store/permalink.
        Redirect("/store/permalink", location, c.status);
        HttpClient client;
        EXPECT_TRUE(Fetch(client, mServer.Url("/store/permalink")) == mBody);
        EXPECT_EQ(client.GetResult(), HttpClient::kResultComplete);
        const auto requests = mServer.Requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].path, "/store/final.bin");
        EXPECT_EQ(mLog.Bodies("web", "info").size(), 1u) << mLog.Dump();
        EXPECT_TRUE(mLog.HasMessage("web", "info",
                                    "Redirect (" + std::to_string(c.status) + ") from " +
                                        mServer.Url("/store/permalink") + " to " + mServer.Url(requests[1].target)))
            << mLog.Dump();
    }
}

// Five redirects are followed; a sixth fails the request, with the reason.
TEST_F(Redirects, FiveHopsAreFollowedAndASixthFailsTheRequest)
{
    for (int hops : {5, 6})
    {
        SCOPED_TRACE(hops);
        mServer.Reset();
        Serve("/store/final.bin");
        for (int i = 0; i < hops; ++i)
            Redirect("/hop" + std::to_string(i),
                     i + 1 < hops ? "/hop" + std::to_string(i + 1) : std::string("/store/final.bin"));
        HttpClient client;
        const std::string body = Fetch(client, mServer.Url("/hop0"));
        if (hops <= HttpClient::kMaxRedirects)
        {
            EXPECT_TRUE(body == mBody);
            continue;
        }
        EXPECT_FALSE(client.HasSetupSucceeded());
        EXPECT_EQ(client.GetResult(), HttpClient::kResultNone) << "not worth another attempt";
        EXPECT_EQ(client.LastError(), "more than 5 redirects from " + mServer.Url("/hop0"));
        EXPECT_TRUE(mLog.HasMessage("web", "error", "Redirect refused: " + client.LastError()));
        EXPECT_TRUE(mServer.RequestsFor("/store/final.bin").empty());
    }
}

TEST_F(Redirects, LoopsOtherSchemesAndMissingLocationsFailTheRequest)
{
    Redirect("/a", "/b");
    Redirect("/b", "/a");
    Redirect("/ftp", "ftp://127.0.0.1/file.bin");
    mServer.Route(R"({"path": "/nowhere", "status": 302, "body": "moved"})");
    const struct
    {
        const char* path;
        std::string reason;
    } cases[] = {
        {"/a", "a redirect loop at " + mServer.Url("/a")},
        {"/ftp", "a redirect to another scheme than http or https: ftp://127.0.0.1/file.bin"},
        {"/nowhere", "HTTP status 302 Found"},
    };
    for (const auto& c : cases)
    {
        HttpClient client;
        EXPECT_EQ(Fetch(client, mServer.Url(c.path)), "");
        EXPECT_EQ(client.GetResult(), HttpClient::kResultNone);
        EXPECT_EQ(client.LastError(), c.reason);
    }
}

TEST_F(Redirects, HttpsIsNeverFollowedToHttp)
{
    TempDir certificates;
    TestCertificates tls(certificates.Path().string());
    ::setenv("SSL_CERT_FILE", tls.caCertificate.c_str(), 1);
    NginxServer::Options options;
    options.tlsCertificate = tls.serverCertificate;
    options.tlsKey = tls.serverKey;
    options.serverExtra = "location = /down { return 302 " + mServer.Url("/store/final.bin") +
                          "; }\nlocation = /up { return 302 /body.bin; }";
    WriteFile(mDir.Path() / "docs" / "body.bin", mBody);
    NginxServer nginx((mDir.Path() / "docs").string(), options);

    HttpClient client;
    EXPECT_TRUE(Fetch(client, nginx.HttpsUrl("/up")) == mBody) << "https to https is followed";
    EXPECT_EQ(Fetch(client, nginx.HttpsUrl("/down")), "");
    EXPECT_EQ(client.GetResult(), HttpClient::kResultNone);
    EXPECT_EQ(client.LastError(), "a redirect from https to http: " + mServer.Url("/store/final.bin"));
    EXPECT_TRUE(mServer.Requests().empty()) << "nothing was asked over plain http";
}

// Credentials go with the server they were given for; a hop to another
// server does not get them, and no log line shows the password.
TEST_F(Redirects, CredentialsStayWithTheirServerAndAreMaskedInTheHopLines)
{
    FaultServer other;
    other.Route("{\"path\": \"/elsewhere.bin\", \"body_file\": " + FaultServer::Quote(mDir / "body.bin") + "}");
    Redirect("/same", "/store/final.bin");
    Redirect("/away", other.Url("/elsewhere.bin"));
    // A Location that carries credentials of its own shows in the debug header line too.
    Redirect("/signed", "http://bob:hunter2@127.0.0.1:" + std::to_string(mServer.Port()) + "/store/final.bin");
    const std::string base = "http://ann:s3cret@127.0.0.1:" + std::to_string(mServer.Port());
    HttpClient client;
    EXPECT_TRUE(Fetch(client, base + "/same") == mBody);
    EXPECT_TRUE(Fetch(client, base + "/away") == mBody);
    EXPECT_TRUE(Fetch(client, mServer.Url("/signed")) == mBody);

    const auto final = mServer.RequestsFor("/store/final.bin");
    ASSERT_EQ(final.size(), 2u);
    EXPECT_EQ(final[0].Header("Authorization").rfind("Basic ", 0), 0u) << "the same server gets them";
    const auto away = other.RequestsFor("/elsewhere.bin");
    ASSERT_EQ(away.size(), 1u);
    EXPECT_FALSE(away[0].Has("Authorization")) << "another server does not";
    EXPECT_FALSE(mLog.Contains("s3cret")) << mLog.Dump();
    EXPECT_FALSE(mLog.Contains("hunter2")) << mLog.Dump();
    EXPECT_TRUE(mLog.Contains("Redirect (302) from http://ann:***@127.0.0.1:")) << mLog.Dump();
}

TEST_F(Redirects, TheCatalogueFollowsThemToo)
{
    mServer.Route(R"({"path": "/api/real", "body": "{\"total\": 0, \"resources\": []}", )"
                  R"("headers": [["Content-Type", "text/plain"]]})");
    Redirect("/api/resources/soft/X/mac/latest", "/api/real", 307);
    HttpResourceClient client;
    boost::property_tree::ptree tree;
    ASSERT_TRUE(client.Get(mServer.Url("/api/resources/soft/X/mac/latest"), tree, {})) << client.LastError();
    EXPECT_EQ(tree.get<std::string>("total"), "0");
}

// A resume asks the permalink again (a signed target may have expired), and
// the range and the 206 rules apply to where it leads.
TEST_F(Redirects, AResumeAfterACutAsksTheOriginalUrlAgain)
{
    Serve("/signed/blob", "\"responses\": [{\"cut_after\": 25000}, {}]");
    Redirect("/downloads/Product.dmg", "/signed/blob?sig=1");
    DownloaderBackgrounder job("redirected");
    DownloaderBackgrounder::Data data;
    data.mUrl = mServer.Url("/downloads/Product.dmg");
    data.mPath = mDir / "Product.dmg";
    data.mExpectedChecksum = Md5Hex(mBody);
    data.mExpectedSize = static_cast<int64_t>(mBody.size());
    const auto run = [&job](const DownloaderBackgrounder::Data& d) {
        job.HttpDownload(std::make_shared<DownloaderBackgrounder::Data>(d));
        return job.mStatus.load();
    };
    EXPECT_EQ(run(data), DownloaderBackgrounder::kDownloadStopped);
    data.mStartingPosition = 25000;
    EXPECT_EQ(run(data), DownloaderBackgrounder::kDownloadCompleted) << job.LastError();
    EXPECT_TRUE(ReadFile(mDir.Path() / "Product.dmg") == mBody);

    const auto asked = mServer.RequestsFor("/downloads/Product.dmg");
    ASSERT_EQ(asked.size(), 2u) << "each attempt starts at the permalink";
    EXPECT_EQ(asked[1].Header("Range"), "bytes=25000-");
    const auto served = mServer.RequestsFor("/signed/blob");
    ASSERT_EQ(served.size(), 2u);
    EXPECT_EQ(served[1].Header("Range"), "bytes=25000-");
}

} // namespace
