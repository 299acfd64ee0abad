/*
 * Tests the resources-service client against two local servers. One is a real nginx that serves
 * fixed answer documents from a temp folder; the other is a fault server that can throttle, stall,
 * cut, misframe or re-status an answer. The ResourceServer suite starts nginx once for all its
 * tests and covers parsing, bodies of many chunks, rejected envelopes, non-JSON bodies and reuse
 * of one client. ResourceBounds routes a fresh answer for each case to check the size and time
 * bounds and the LastError texts. A lone test provokes a connection failure with a bound socket
 * that never listens.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "tests/catalogue/CatalogueTestSupport.h"
#include "tests/support/FaultServer.h"
#include "tests/support/NginxServer.h"
#include "updatemanager/src/resources/HttpResourceClient.h"
#include "updatemanager/src/resources/ProductDescription.h"
#include "updatemanager/src/resources/ProductResources.h"

namespace fs = boost::filesystem;
using namespace Norvale::UpdateManager;
using CatalogueTest::LogCapture;
using CatalogueTest::TempDir;

namespace {
// Two entries under "total": 2, so the envelope is accepted; the test expects the first entry to
// win, which is why only it carries size and checksum.
const char* const kAccepted = R"({
    "total": 2,
    "resources": [
        {"product_sku": "NV-100", "name": "Norvale Studio", "permalink": "http://h/Studio_2_1.dmg",
         "version": "2.1", "resources_site_link": "http://h/studio", "size": "1000",
         "checksum": "0123456789abcdef0123456789abcdef"},
        {"product_sku": "NV-100", "name": "older", "permalink": "p", "version": "2.0", "resources_site_link": "l"}
    ]
})";

// Serves the documents below under the paths the catalogue asks for.
class ResourceServer : public testing::Test
{
protected:
    // Runs once per suite, before any test in it; every document is written before nginx is
    // started on the folder.
    static void SetUpTestSuite()
    {
        sRoot = new TempDir;
        Put("soft/NV-100/mac/latest", kAccepted);
        // Valid JSON, but two entries against a total of 1: parsing succeeds and only
        // ProductResources rejects it.
        Put("soft/MISMATCH/mac/latest", R"({"total": 1, "resources": [{"a": "1"}, {"b": "2"}]})");
        // Each of these four must fail JSON parsing: empty, cut after 120 bytes, HTML, and 200000
        // unclosed brackets, a nesting far beyond any real answer.
        Put("soft/EMPTY/mac/latest", "");
        Put("soft/TRUNCATED/mac/latest", std::string(kAccepted).substr(0, 120));
        Put("soft/NOTJSON/mac/latest", "<html><body>Service unavailable</body></html>");
        Put("soft/DEEP/mac/latest", std::string(200000, '['));
        // A body of many 8 KiB chunks.
        std::string big = R"({"total": 400, "resources": [)";
        // 400 entries of roughly 150 bytes each, about 60 KB in all; the "index" fields run 0 to
        // 399 so the test can see that the last one arrived.
        for (int i = 0; i < 400; ++i)
            big += std::string(i ? "," : "") + R"({"product_sku": "BIG", "filler": ")" + std::string(100, 'f') +
                   R"(", "index": ")" + std::to_string(i) + "\"}";
        big += "]}";
        Put("soft/BIG/mac/latest", big);
        sServer = new Norvale::Test::NginxServer(sRoot->Path().string());
    }

    // The server is deleted before its root folder, so nginx is stopped before the files it serves
    // are removed.
    static void TearDownTestSuite()
    {
        delete sServer;
        delete sRoot;
        sServer = nullptr;
        sRoot = nullptr;
    }

    static void Put(const std::string& relative, const std::string& content)
    {
        // Documents sit under api/resources/<relative>; this matches the request path the first
        // test finds in nginx's access log.
        const fs::path path = sRoot->Path() / "api" / "resources" / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path.string(), std::ios::binary) << content;
    }

    static std::string UrlFor(const std::string& sku)
    {
        // Every test asks for the "soft", "mac", "latest" path of a SKU, the same triple that Put
        // writes under.
        return sServer->Url(ProductResources::CreatePath(sku, "soft", "mac", "latest"));
    }

    static TempDir* sRoot;
    static Norvale::Test::NginxServer* sServer;
};

// Both stay null outside a running suite; SetUpTestSuite fills them and TearDownTestSuite resets
// them.
TempDir* ResourceServer::sRoot = nullptr;
Norvale::Test::NginxServer* ResourceServer::sServer = nullptr;

TEST_F(ResourceServer, AcceptedAnswerBecomesADescription)
{
    HttpResourceClient client;
    boost::property_tree::ptree tree;
    int progressCalls = 0;
    // The callback only counts its calls; the next lines expect a complete transfer with zero
    // calls.
    ASSERT_TRUE(client.Get(UrlFor("NV-100"), tree, [&](double) { ++progressCalls; }));
    EXPECT_EQ(client.GetResult(), HttpClient::kResultComplete);
    EXPECT_EQ(progressCalls, 0) << "the progress callback is never called";

    ProductResources resources(tree);
    ASSERT_TRUE(resources.IsValidResources());
    const boost::property_tree::ptree& properties = resources.GetProductProperties();
    ProductDescription description;
    ProductDescriptionFactory factory;
    ASSERT_TRUE(factory.Create("NV-100", "soft", "0.0", properties, description));
    EXPECT_EQ(description.name, "Norvale Studio") << "the first resource is kept";
    EXPECT_EQ(description.version, "2.1");
    // The text "1000" in the answer becomes the number 1000.
    EXPECT_EQ(description.size, 1000u);
    // nginx writes its log line after the answer has gone out.
    EXPECT_TRUE(sServer->WaitForAccessLog("GET /api/resources/soft/NV-100/mac/latest ")) << sServer->AccessLog();
}

TEST_F(ResourceServer, ABodyOfManyChunksIsReadWhole)
{
    HttpResourceClient client;
    boost::property_tree::ptree tree;
    ASSERT_TRUE(client.Get(UrlFor("BIG"), tree, {}));
    ProductResources resources(tree);
    EXPECT_TRUE(resources.IsValidResources());
    // A count of exactly 400, with "399" as the last index, shows that no chunk was lost or cut.
    EXPECT_EQ(tree.get_child("resources").size(), 400u);
    EXPECT_EQ(tree.get_child("resources").rbegin()->second.get<std::string>("index"), "399");
}

TEST_F(ResourceServer, ARejectedEnvelopeStillParses)
{
    LogCapture log({"update_manager", "web"});
    HttpResourceClient client;
    boost::property_tree::ptree tree;
    // Get succeeds because the body is valid JSON; the mismatch is logged under "update_manager"
    // by ProductResources, never as a "web" JSON error.
    ASSERT_TRUE(client.Get(UrlFor("MISMATCH"), tree, {}));
    ProductResources resources(tree);
    EXPECT_FALSE(resources.IsValidResources());
    EXPECT_EQ(log.Find("update_manager", "Invalid resources: got 2 while total indicates 1").size(), 1u);
    EXPECT_TRUE(log.Find("web", "Invalid json format Response: ").empty());
}

TEST_F(ResourceServer, BodiesThatAreNotJsonAreRefusedWithTheParserMessage)
{
    // A fresh LogCapture for each SKU, so each body must produce exactly one error line of its
    // own.
    for (const char* sku : {"EMPTY", "TRUNCATED", "NOTJSON", "DEEP"})
    {
        SCOPED_TRACE(sku);
        LogCapture log({"web"});
        HttpResourceClient client;
        boost::property_tree::ptree tree;
        EXPECT_FALSE(client.Get(UrlFor(sku), tree, {}));
        // The transfer completes even though parsing fails, which tells these apart from a
        // connection failure.
        EXPECT_EQ(client.GetResult(), HttpClient::kResultComplete) << "the transfer itself completed";
        const auto lines = log.Find("web", "Invalid json format Response: ");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, "error");
        // The line must be longer than its prefix, so some parser message follows it.
        EXPECT_GT(lines[0].body.size(), std::string("Invalid json format Response: ").size());
    }
}

TEST_F(ResourceServer, OneClientServesSeveralRequestsInARow)
{
    HttpResourceClient client;
    // Failures in between must not spoil the client: the second NV-100 still succeeds.
    for (const char* sku : {"NV-100", "NOTJSON", "MISSING", "NV-100"})
    {
        boost::property_tree::ptree tree;
        const bool ok = client.Get(UrlFor(sku), tree, {});
        EXPECT_EQ(ok, std::string(sku) == "NV-100") << sku;
        if (std::string(sku) == "MISSING")
        {
            // A 404 leaves the result at kResultNone instead of marking a connection failure.
            EXPECT_EQ(client.GetResult(), HttpClient::kResultNone) << "a 404 is not a connection failure";
        }
    }
}

TEST(HttpResourceClient, AClosedPortGivesAConnectionFailure)
{
    // A bound socket that does not listen refuses connections, and keeps its
    // port from being taken meanwhile.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back;
    // without listen(), connects to it are refused.
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    socklen_t length = sizeof(address);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string url = "127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/api/resources/soft/S/mac/latest";

    LogCapture log({"web"});
    HttpResourceClient client;
    boost::property_tree::ptree tree;
    EXPECT_FALSE(client.Get(url, tree, {}));
    EXPECT_EQ(client.GetResult(), HttpClient::kResultConnectionFailed);
    EXPECT_TRUE(log.Find("web", "Invalid json format Response: ").empty());
    // The socket is closed only after Get, so the port cannot be taken by another process while
    // the test runs.
    close(fd);
}

// Answers of the resources service are bounded in size and in time, so that no
// server can hold the start-up or fill the memory; past a bound the request
// fails and says why.
class ResourceBounds : public testing::Test
{
protected:
    // A valid envelope of exactly `size` bytes.
    static std::string AnswerOfSize(std::size_t size)
    {
        // Head and tail take 63 bytes, so AnswerOfSize(1000) carries 937 filler bytes; `size` must
        // be at least 63.
        const std::string head = R"({"total": 1, "resources": [{"product_sku": "S", "filler": ")";
        const std::string tail = R"("}]})";
        return head + std::string(size - head.size() - tail.size(), 'f') + tail;
    }

    // Serves `body` at the path of SKU S with extra rule fields.
    std::string Serve(const std::string& body, const std::string& extra)
    {
        // Each call rewrites the answer file, drops earlier routes and adds one route object; for
        // example extra `"status": 503` yields {"path": ..., "body_file": ..., "status": 503}.
        Norvale::Test::WriteFile(mDir.Path() / "answer.json", body);
        const std::string path = ProductResources::CreatePath("S", "soft", "mac", "latest");
        mServer.Reset();
        mServer.Route("{\"path\": " + Norvale::Test::FaultServer::Quote(path) +
                      ", \"body_file\": " + Norvale::Test::FaultServer::Quote((mDir.Path() / "answer.json").string()) +
                      (extra.empty() ? "" : ", " + extra) + "}");
        return mServer.Url(path);
    }

    TempDir mDir;
    Norvale::Test::FaultServer mServer;
};

TEST_F(ResourceBounds, AnAnswerOfMoreThanOneMebibyteIsRefusedHoweverItIsFramed)
{
    // With a limit of 1048576, exactly that many bytes pass under fixed length, chunked and
    // close-delimited framing, while one byte more, or eight times the limit, is refused under any
    // framing.
    EXPECT_EQ(HttpResourceClient::kMaxAnswerBytes, 1024u * 1024u);
    const std::size_t limit = HttpResourceClient::kMaxAnswerBytes;
    struct Case
    {
        std::size_t size;
        const char* framing;
        bool accepted;
    };
    const Case cases[] = {
        {limit, "\"length\": \"fixed\"", true},        {limit, "\"length\": \"chunked\"", true},
        {limit, "\"length\": \"close\"", true},        {limit + 1, "\"length\": \"fixed\"", false},
        {limit + 1, "\"length\": \"chunked\"", false}, {limit + 1, "\"length\": \"close\"", false},
        {8 * limit, "\"length\": \"chunked\"", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, " + c.framing);
        LogCapture log({"web"});
        const std::string url = Serve(AnswerOfSize(c.size), c.framing);
        HttpResourceClient client;
        boost::property_tree::ptree tree;
        EXPECT_EQ(client.Get(url, tree, {}), c.accepted);
        if (c.accepted)
        {
            EXPECT_TRUE(client.LastError().empty()) << client.LastError();
            // "resources..product_sku" walks into the first array element, whose key is empty.
            EXPECT_EQ(tree.get<std::string>("resources..product_sku"), "S");
            continue;
        }
        EXPECT_EQ(client.LastError(), "the answer is larger than 1048576 bytes");
        EXPECT_EQ(log.Find("web", "Answer refused: the answer is larger than 1048576 bytes").size(), 1u);
        // A refusal for size must be reported as such, not as a JSON error.
        EXPECT_TRUE(log.Find("web", "Invalid json format Response: ").empty());
    }
}

TEST_F(ResourceBounds, AnAnswerThatTakesLongerThanItsTimeIsRefused)
{
    // The default is 30 s; each case lowers it to 1500 ms so the test stays short.
    EXPECT_EQ(HttpResourceClient::kMaxAnswerTime, std::chrono::seconds(30));
    // At 16 bytes per 100 ms, 64 KiB would take about 410 s to trickle in.
    const std::string endless = AnswerOfSize(std::size_t{64} * 1024); // far more than arrives in the time
    struct Case
    {
        const char* label;
        std::string rule;
    };
    const Case cases[] = {
        {"endless chunked trickle", R"("length": "chunked", "throttle": {"bytes": 16, "interval_ms": 100})"},
        {"trickle of known length", R"("throttle": {"bytes": 16, "interval_ms": 100})"},
        {"stall in the body", R"("stall_after": 100)"},
        {"stall before the header", R"("stall_header": true)"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        const std::string url = Serve(endless, c.rule);
        HttpResourceClient client;
        client.SetAnswerLimits(HttpResourceClient::kMaxAnswerBytes, std::chrono::milliseconds(1500));
        boost::property_tree::ptree tree;
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_FALSE(client.Get(url, tree, {}));
        const auto took = std::chrono::steady_clock::now() - begin;
        EXPECT_EQ(client.LastError(), "no complete answer within 1500 ms");
        // Well short of the 10 s receive time-out and of the whole trickle.
        EXPECT_LT(took, std::chrono::seconds(8));
        EXPECT_GE(took, std::chrono::milliseconds(1500));
    }

    // The bound is per answer: the same client answers the next request.
    const std::string url = Serve(AnswerOfSize(1000), "");
    // A new client with the same bound succeeds twice, so the time is counted per answer and not
    // per client.
    HttpResourceClient client;
    client.SetAnswerLimits(HttpResourceClient::kMaxAnswerBytes, std::chrono::milliseconds(1500));
    boost::property_tree::ptree tree;
    EXPECT_TRUE(client.Get(url, tree, {}));
    EXPECT_TRUE(client.Get(url, tree, {}));
}

TEST_F(ResourceBounds, FailuresSayWhy)
{
    HttpResourceClient client;
    boost::property_tree::ptree tree;
    // Each failure sets its own LastError text, and the success below clears it back to empty.
    EXPECT_FALSE(client.Get(Serve("{\"total\": ", ""), tree, {}));
    EXPECT_EQ(client.LastError().rfind("invalid JSON: ", 0), 0u) << client.LastError();
    EXPECT_FALSE(client.Get(Serve("{}", R"("status": 503)"), tree, {}));
    EXPECT_EQ(client.LastError(), "HTTP status 503 Service Unavailable");
    EXPECT_FALSE(client.Get(Serve(AnswerOfSize(5000), R"("cut_after": 100)"), tree, {}));
    EXPECT_EQ(client.LastError(), "the answer broke off after 100 bytes");
    // No route exists for this path, so the fault server answers 404.
    EXPECT_FALSE(client.Get(mServer.Url("/nothing/here"), tree, {}));
    EXPECT_EQ(client.LastError(), "HTTP status 404 Not Found");
    EXPECT_TRUE(client.Get(Serve(AnswerOfSize(1000), ""), tree, {}));
    EXPECT_EQ(client.LastError(), "");
    // The test expects nothing to listen on a FreePort port, so the connect fails.
    const int port = Norvale::Test::FreePort();
    EXPECT_FALSE(client.Get("http://127.0.0.1:" + std::to_string(port) + "/x", tree, {}));
    // rfind(prefix, 0) == 0 checks only that the message starts with the prefix; the rest is the
    // system's reason.
    EXPECT_EQ(client.LastError().rfind("connection failed: ", 0), 0u) << client.LastError();
}
} // namespace
