// HttpClient against Debian's nginx: the answers a real server gives to full,
// ranged, already-complete and unknown requests, over plain HTTP and TLS.
#include "updatemanager/src/resources/HttpClient.h"

#include "tests/support/LogCapture.h"
#include "tests/support/NginxServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

using Norvale::UpdateManager::HttpClient;
using namespace Norvale::Test;

namespace {

class HttpClientNginx : public ::testing::Test
{
protected:
    // mBody is initialised before the constructor body runs, so both files are written before
    // nginx starts serving mDocs; that is why mNginx is a unique_ptr filled here rather than a
    // plain member.
    HttpClientNginx() : mBody(PatternBytes(100000))
    {
        WriteFile(mDocs.Path() / "file.bin", mBody);
        // Exactly three chunks long, with a different pattern seed, so the end of this body falls
        // on a chunk boundary.
        WriteFile(mDocs.Path() / "exact.bin", PatternBytes(3 * HttpClient::kChunkSize, 7));
        mNginx.reset(new NginxServer(mDocs.Path().string()));
    }

    // Runs the documented calling order into out; returns the number of Read calls.
    static int Drain(HttpClient& client, std::ostream& out)
    {
        int reads = 0;
        while (client.HasBytesToRead())
        {
            client.Read(out);
            ++reads;
        }
        return reads;
    }

    TempDir mDocs;
    std::string mBody;
    std::unique_ptr<NginxServer> mNginx;
};

TEST_F(HttpClientNginx, WholeResourceArrivesWithResultComplete)
{
    HttpClient client;
    std::ostringstream out;
    client.Setup(mNginx->Url("/file.bin"));
    ASSERT_TRUE(client.HasSetupSucceeded());
    EXPECT_EQ(client.GetTotalLenght(), static_cast<long>(mBody.size()));
    EXPECT_DOUBLE_EQ(client.GetProgress(), 0.0);
    Drain(client, out);
    EXPECT_EQ(client.GetResult(), HttpClient::kResultComplete);
    EXPECT_EQ(out.str(), mBody);
    EXPECT_EQ(client.GetPosition(), static_cast<long>(mBody.size()));
    EXPECT_DOUBLE_EQ(client.GetProgress(), 1.0);
    // No Range header for a whole-resource request.
    EXPECT_TRUE(mNginx->WaitForAccessLog("GET /file.bin HTTP/1.1 200 100000 \"-\"")) << mNginx->AccessLog();
}

// The stream already holds the first 40000 bytes, so after the ranged request out must equal the
// whole 100000-byte body.
TEST_F(HttpClientNginx, ResumeSendsOpenRangeAndCountsBytesAlreadyThere)
{
    const long offset = 40000;
    HttpClient client;
    std::ostringstream out;
    out << mBody.substr(0, offset); // the part a first attempt left on disk
    client.StartingAt(offset).Setup(mNginx->Url("/file.bin"));
    ASSERT_TRUE(client.HasSetupSucceeded());
    EXPECT_EQ(client.GetTotalLenght(), static_cast<long>(mBody.size()));
    // Progress is 0 here even though 40000 bytes exist, because nothing has been read yet on this
    // client.
    EXPECT_DOUBLE_EQ(client.GetProgress(), 0.0); // position of a new client is 0

    ASSERT_TRUE(client.HasBytesToRead());
    EXPECT_EQ(client.Read(out), static_cast<long>(HttpClient::kChunkSize));
    // After one chunk, position is 40000 + kChunkSize: it counts the bytes the first attempt left,
    // not only the bytes this client read.
    EXPECT_EQ(client.GetPosition(), offset + static_cast<long>(HttpClient::kChunkSize));
    Drain(client, out);
    EXPECT_EQ(client.GetResult(), HttpClient::kResultComplete);
    EXPECT_EQ(out.str(), mBody);
    // The server's log shows an open range from 40000 and a 206 carrying the remaining 100000 -
    // 40000 = 60000 bytes.
    EXPECT_TRUE(mNginx->WaitForAccessLog("GET /file.bin HTTP/1.1 206 60000 \"bytes=40000-\"")) << mNginx->AccessLog();
}

// Starting exactly at the length asks for nothing; nginx's 416 is taken as a successful setup with
// nothing to read and kResultComplete, while the total length is still reported.
TEST_F(HttpClientNginx, AlreadyCompleteResourceAnswers416AndCountsAsComplete)
{
    HttpClient client;
    std::ostringstream out;
    client.StartingAt(static_cast<long>(mBody.size())).Setup(mNginx->Url("/file.bin"));
    ASSERT_TRUE(client.HasSetupSucceeded());
    EXPECT_EQ(client.GetTotalLenght(), static_cast<long>(mBody.size()));
    EXPECT_FALSE(client.HasBytesToRead());
    EXPECT_EQ(client.GetResult(), HttpClient::kResultComplete);
    EXPECT_TRUE(out.str().empty());
    EXPECT_TRUE(mNginx->WaitForAccessLog("GET /file.bin HTTP/1.1 416 "));
}

// Five bytes past the end is not treated like the exact-end case: setup fails and the result stays
// kResultNone rather than complete.
TEST_F(HttpClientNginx, RangeBeyondTheEndFailsWithoutError)
{
    HttpClient client;
    client.StartingAt(static_cast<long>(mBody.size()) + 5).Setup(mNginx->Url("/file.bin"));
    EXPECT_FALSE(client.HasSetupSucceeded());
    EXPECT_EQ(client.GetResult(), HttpClient::kResultNone);
}

// A 404 fails setup, but no line of the "web" log may be at error level.
TEST_F(HttpClientNginx, NotFoundFailsWithResultNoneAndNoErrorLine)
{
    LogCapture log({"web"});
    HttpClient client;
    client.Setup(mNginx->Url("/missing.bin"));
    EXPECT_FALSE(client.HasSetupSucceeded());
    EXPECT_EQ(client.GetResult(), HttpClient::kResultNone);
    for (const auto& e : log.Parsed())
        EXPECT_NE(e.level, "error") << e.body;
}

// A 416, then a 404, then a 200 on one client: if either HTML body were left unread, the third
// answer would be parsed out of it and out would not equal mBody.
TEST_F(HttpClientNginx, UnreadBodyOfA416Or404IsNotTakenForTheNextAnswer)
{
    // nginx's 416 and 404 carry HTML bodies that nobody reads.
    HttpClient client;
    std::ostringstream out;
    client.StartingAt(static_cast<long>(mBody.size())).Setup(mNginx->Url("/file.bin"));
    ASSERT_TRUE(client.HasSetupSucceeded());
    EXPECT_FALSE(client.HasBytesToRead());
    client.StartingAt(0).Setup(mNginx->Url("/missing.bin"));
    EXPECT_FALSE(client.HasSetupSucceeded());
    client.Setup(mNginx->Url("/file.bin"));
    ASSERT_TRUE(client.HasSetupSucceeded());
    Drain(client, out);
    EXPECT_EQ(client.GetResult(), HttpClient::kResultComplete);
    EXPECT_EQ(out.str(), mBody);
}

TEST_F(HttpClientNginx, LengthThatIsAWholeNumberOfChunksEndsByTheByteCount)
{
    HttpClient client;
    std::ostringstream out;
    client.Setup(mNginx->Url("/exact.bin"));
    ASSERT_TRUE(client.HasSetupSucceeded());
    // Three reads for three chunks: the end is known from the byte count, so no fourth, empty read
    // is needed.
    EXPECT_EQ(Drain(client, out), 3);
    EXPECT_EQ(client.GetResult(), HttpClient::kResultComplete);
    EXPECT_EQ(out.str().size(), 3 * HttpClient::kChunkSize);
}

TEST_F(HttpClientNginx, UrlRepairKeepsHttpInAnyCaseAndAddsItWhenMissing)
{
    LogCapture log({"web"});
    const std::string hostPort = mNginx->Url("").substr(std::string("http://").size());
    // A scheme in mixed case and no scheme at all must both reach the same file.
    for (const std::string& url : {"HtTp://" + hostPort + "/file.bin", hostPort + "/file.bin"})
    {
        HttpClient client;
        std::ostringstream out;
        client.Setup(url);
        ASSERT_TRUE(client.HasSetupSucceeded()) << url;
        Drain(client, out);
        EXPECT_EQ(out.str(), mBody) << url;
    }
    EXPECT_TRUE(log.HasMessage("web", "debug", "Request URI: http://" + hostPort + "/file.bin"));
}

// Alternating between two nginx instances on different ports, twice, so each request on the one
// client must go to the port of its own URL.
TEST_F(HttpClientNginx, ConsecutiveRequestsOnOneClientAcrossPorts)
{
    TempDir otherDocs;
    WriteFile(otherDocs.Path() / "other.txt", "other server\n");
    NginxServer other(otherDocs.Path().string());
    HttpClient client;
    for (int round = 0; round < 2; ++round)
    {
        std::ostringstream a;
        client.Setup(mNginx->Url("/file.bin"));
        Drain(client, a);
        EXPECT_EQ(a.str(), mBody);
        std::ostringstream b;
        client.Setup(other.Url("/other.txt"));
        Drain(client, b);
        EXPECT_EQ(b.str(), "other server\n");
    }
}

class HttpClientTls : public ::testing::Test
{
protected:
    // mCertDir is declared before mCertificates, so its directory exists when the certificates are
    // made in it.
    HttpClientTls() : mCertificates(mCertDir.Path().string()), mBody(PatternBytes(50000, 3))
    {
        WriteFile(mDocs.Path() / "file.bin", mBody);
        // The test CA stands in for the system's trust store.
        ::setenv("SSL_CERT_FILE", mCertificates.caCertificate.c_str(), 1);
    }

    // A server over the same documents with the given TLS certificate and key; it also answers
    // plain HTTP, as the first test shows through Url().
    std::unique_ptr<NginxServer> Serve(const std::string& certificate, const std::string& key)
    {
        NginxServer::Options options;
        options.tlsCertificate = certificate;
        options.tlsKey = key;
        return std::unique_ptr<NginxServer>(new NginxServer(mDocs.Path().string(), options));
    }

    TempDir mCertDir;
    TempDir mDocs;
    TestCertificates mCertificates;
    std::string mBody;
};

TEST_F(HttpClientTls, HttpsUrlIsFetchedOverVerifiedTls)
{
    auto nginx = Serve(mCertificates.serverCertificate, mCertificates.serverKey);
    HttpClient client;
    std::ostringstream out;
    // A ranged request over HTTPS, so out must hold the body from byte 1000 on.
    client.StartingAt(1000).Setup(nginx->HttpsUrl("/file.bin"));
    ASSERT_TRUE(client.HasSetupSucceeded());
    while (client.HasBytesToRead())
        client.Read(out);
    EXPECT_EQ(client.GetResult(), HttpClient::kResultComplete);
    EXPECT_EQ(out.str(), mBody.substr(1000));
    // Back to plain HTTP on the same client.
    std::ostringstream plain;
    // StartingAt(0) is needed: the offset of 1000 set for the HTTPS request would otherwise still
    // apply.
    client.StartingAt(0).Setup(nginx->Url("/file.bin"));
    while (client.HasBytesToRead())
        client.Read(plain);
    EXPECT_EQ(plain.str(), mBody);
}

TEST_F(HttpClientTls, CertificateNoTrustedAuthoritySignedIsAConnectionFailure)
{
    LogCapture log({"web"});
    // A self-signed certificate, not signed by the CA named in SSL_CERT_FILE.
    auto nginx = Serve(mCertificates.selfSignedCertificate, mCertificates.selfSignedKey);
    HttpClient client;
    client.Setup(nginx->HttpsUrl("/file.bin"));
    EXPECT_FALSE(client.HasSetupSucceeded());
    EXPECT_EQ(client.GetResult(), HttpClient::kResultConnectionFailed);
    // The failure is logged as "Error connecting to <url>: " followed by a reason.
    EXPECT_FALSE(log.Matching("Error connecting to " + nginx->HttpsUrl("/file.bin") + ": ").empty());
}

TEST_F(HttpClientTls, CertificateForAnotherHostIsAConnectionFailure)
{
    auto nginx = Serve(mCertificates.serverCertificate, mCertificates.serverKey);
    HttpClient client;
    // The URL names the server as "localhost", a host the server certificate does not cover, so
    // verification must reject it.
    client.Setup(nginx->HttpsUrl("/file.bin", "localhost"));
    EXPECT_FALSE(client.HasSetupSucceeded());
    EXPECT_EQ(client.GetResult(), HttpClient::kResultConnectionFailed);
}

} // namespace
