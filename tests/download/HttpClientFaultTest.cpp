// HttpClient against our fault-injecting server: the cuts, stalls and odd
// answers nginx never gives, and the exact request the client sends.
#include "updatemanager/src/resources/HttpClient.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/FaultServer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

#include <Poco/Base64Encoder.h>

#include <gtest/gtest.h>

#include <sstream>

using Norvale::UpdateManager::HttpClient;
using namespace Norvale::Test;

namespace {

// Each test gets a fresh folder holding a 50000-byte body.bin and its own fault server; every rule
// added through Serve points at that file, so each served body equals mBody unless a rule
// overrides it.
class HttpClientFault : public ::testing::Test
{
protected:
    HttpClientFault() : mBody(PatternBytes(50000, 5)) { WriteFile(mDir.Path() / "body.bin", mBody); }

    // A rule serving body.bin at path, with extra JSON fields.
    void Serve(const std::string& path, const std::string& extra = "")
    {
        // The extra fields are spliced in raw after a comma only when non-empty; for example
        // Serve("/a", "\"status\": 404") gives a rule with path "/a", body_file set to body.bin
        // and status 404.
        mServer.Route("{\"path\": " + FaultServer::Quote(path) + ", \"body_file\": " +
                      FaultServer::Quote(mDir / "body.bin") + (extra.empty() ? "" : ", ") + extra + "}");
    }

    // The loop ends on completion, interruption and error alike, so callers read GetResult
    // afterwards to tell which one happened.
    static void Drain(HttpClient& client, std::ostream& out)
    {
        while (client.HasBytesToRead())
            client.Read(out);
    }

    TempDir mDir;
    std::string mBody;
    // Declared after mDir, so the server is destroyed before the folder it serves from is removed.
    FaultServer mServer;
};

// A body that ends before its announced length is an interruption, whatever the
// cut's position; a resume then completes it.
TEST_F(HttpClientFault, BodyCutBeforeItsLengthIsInterruptedAndResumable)
{
    // Cuts run from before the first byte to one byte short of the 50000 announced.
    for (const int cut : {0, 1, 8192, 20000, 49999})
    {
        SCOPED_TRACE(cut);
        // Reset clears the routes and the recorded requests, so the request count below sees only
        // this iteration.
        mServer.Reset();
        // The first response breaks off after cut bytes; the empty second entry answers the resume
        // normally.
        Serve("/cut.bin", "\"responses\": [{\"cut_after\": " + std::to_string(cut) + "}, {}]");
        HttpClient client;
        std::ostringstream out;
        client.Setup(mServer.Url("/cut.bin"));
        ASSERT_TRUE(client.HasSetupSucceeded());
        Drain(client, out);
        EXPECT_EQ(client.GetResult(), HttpClient::kResultInterrupted);
        EXPECT_EQ(out.str(), mBody.substr(0, cut)); // what came before the cut is kept
        EXPECT_EQ(client.GetPosition(), cut == 0 ? 0 : cut);

        // The resume offset is the number of bytes already in out, so the second request continues
        // right after them and the two parts join into mBody.
        client.StartingAt(static_cast<long>(out.str().size())).Setup(mServer.Url("/cut.bin"));
        ASSERT_TRUE(client.HasSetupSucceeded());
        Drain(client, out);
        EXPECT_EQ(client.GetResult(), HttpClient::kResultComplete);
        EXPECT_EQ(out.str(), mBody);
        const auto requests = mServer.RequestsFor("/cut.bin");
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_FALSE(requests[0].Has("Range"));
        // An offset of 0 sends no Range header, which Header reports as an empty string; any other
        // cut asks for, e.g., bytes=20000- after a cut at 20000.
        EXPECT_EQ(requests[1].Header("Range"), cut == 0 ? "" : "bytes=" + std::to_string(cut) + "-");
    }
}

// The stream failing when the output already holds the whole announced resource
// is an error, not an interruption.
TEST_F(HttpClientFault, CutWhenTheOutputAlreadyHoldsTheAnnouncedTotalIsAnError)
{
    Serve("/cut.bin", "\"cut_after\": 1000");
    HttpClient client;
    std::ostringstream out;
    // With 60000 bytes already in the output, the cut after 1000 is judged an error instead of the
    // kResultInterrupted that a shorter output gets in the test above.
    out << std::string(60000, 'x'); // more than the 50000 announced
    client.Setup(mServer.Url("/cut.bin"));
    ASSERT_TRUE(client.HasSetupSucceeded());
    Drain(client, out);
    EXPECT_EQ(client.GetResult(), HttpClient::kResultError);
}

TEST_F(HttpClientFault, StalledBodyTimesOutAsAnInterruption)
{
    Serve("/stall.bin", "\"stall_after\": 10000");
    HttpClient client;
    // Lowered from the default so the stall after 10000 body bytes ends the read quickly; the
    // bytes before it are kept.
    EXPECT_EQ(client.GetTimeout(), 10000);
    client.SetTimeout(300);
    std::ostringstream out;
    client.Setup(mServer.Url("/stall.bin"));
    ASSERT_TRUE(client.HasSetupSucceeded());
    Drain(client, out);
    EXPECT_EQ(client.GetResult(), HttpClient::kResultInterrupted);
    EXPECT_EQ(out.str(), mBody.substr(0, 10000));
}

TEST_F(HttpClientFault, StalledHeaderIsAConnectionFailure)
{
    LogCapture log({"web"});
    Serve("/stall.bin", "\"stall_header\": true");
    HttpClient client;
    client.SetTimeout(300);
    client.Setup(mServer.Url("/stall.bin"));
    // A timeout while waiting for the header fails Setup as a connection failure, whereas a
    // timeout inside the body is an interruption.
    EXPECT_FALSE(client.HasSetupSucceeded());
    EXPECT_EQ(client.GetResult(), HttpClient::kResultConnectionFailed);
    EXPECT_TRUE(log.Contains("Error connecting to " + mServer.Url("/stall.bin") + ": "));
}

TEST_F(HttpClientFault, RefusedConnectionFailsWithResult5AndLogsTheUrlAsGiven)
{
    LogCapture log({"web"});
    const int port = FreePort(); // nothing listens there
    const std::string url = "127.0.0.1:" + std::to_string(port) + "/x";
    HttpClient client;
    client.Setup(url);
    EXPECT_FALSE(client.HasSetupSucceeded());
    EXPECT_EQ(client.GetResult(), HttpClient::kResultConnectionFailed);
    EXPECT_FALSE(client.HasBytesToRead());
    EXPECT_TRUE(log.Contains("| error  | Error connecting to " + url + ": ")) << log.Lines().size();
}

TEST_F(HttpClientFault, UnparsableUrlThrowsFromSetup)
{
    HttpClient client;
    // 99999999 is outside the 0 to 65535 port range, so Setup throws while parsing, and the result
    // stays kResultNone.
    EXPECT_THROW(client.Setup("http://127.0.0.1:99999999/x"), std::exception);
    EXPECT_FALSE(client.HasSetupSucceeded());
    EXPECT_EQ(client.GetResult(), HttpClient::kResultNone);
}

// A 200 to a ranged request carries the whole resource: the client goes back
// to offset 0 and says so, so that the caller writes it from its beginning.
TEST_F(HttpClientFault, AnswerToARangedRequestWith200StartsOverFromZero)
{
    // With ranges off, the server ignores Range and answers 200 with the whole body.
    Serve("/norange.bin", "\"ranges\": false");
    HttpClient client;
    std::ostringstream out;
    // Asked from byte 3, the whole answer makes HasRestarted true, resets position and progress to
    // 0 and reports the full 50000 as the total, so the caller must write the body from the file's
    // start.
    client.StartingAt(3).Setup(mServer.Url("/norange.bin"));
    ASSERT_TRUE(client.HasSetupSucceeded());
    EXPECT_TRUE(client.HasRestarted());
    EXPECT_EQ(client.GetTotalLenght(), static_cast<long>(mBody.size()));
    EXPECT_EQ(client.GetPosition(), 0);
    EXPECT_DOUBLE_EQ(client.GetProgress(), 0.0);
    Drain(client, out);
    EXPECT_EQ(client.GetResult(), HttpClient::kResultComplete);
    EXPECT_EQ(out.str(), mBody);
    EXPECT_EQ(client.GetPosition(), static_cast<long>(mBody.size()));
    EXPECT_DOUBLE_EQ(client.GetProgress(), 1.0);
    // The request itself did carry bytes=3-; only the answer was whole.
    EXPECT_EQ(mServer.RequestsFor("/norange.bin").at(0).Header("Range"), "bytes=3-");

    // Only a range answered whole is a restart.
    Serve("/range.bin");
    // A 206 to the same offset, and a 200 to a request without a range, both leave HasRestarted
    // false.
    client.StartingAt(3).Setup(mServer.Url("/range.bin"));
    EXPECT_TRUE(client.HasSetupSucceeded());
    EXPECT_FALSE(client.HasRestarted());
    client.StartingAt(0).Setup(mServer.Url("/norange.bin"));
    EXPECT_TRUE(client.HasSetupSucceeded());
    EXPECT_FALSE(client.HasRestarted());
}

// A 206 continues the output only from the offset asked for; any other start
// (or none that can be read) is an interruption, and its body is not read.
TEST_F(HttpClientFault, PartialAnswerMustStartAtTheOffsetAskedFor)
{
    struct Case
    {
        const char* contentRange; // JSON value, or nullptr for no header
        // The offset passed to StartingAt; accepted is whether Setup is expected to succeed.
        long offset;
        bool accepted;
    };
    // A 206 is accepted only when its first byte equals the requested offset: "bytes 3-" at 3
    // passes, even with a doubled space or an unknown total "*", while a start of 0 or 4, no
    // start, a unit other than bytes or no header at all is refused. At offset 0 a 206 without the
    // header is accepted, but one starting at 100 is not.
    const Case cases[] = {
        {"\"bytes 3-49999/50000\"", 3, true},
        {"\"bytes  3-49999/*\"", 3, true},
        {"\"bytes 0-49999/50000\"", 3, false},
        {"\"bytes 4-49999/50000\"", 3, false},
        {"\"bytes */50000\"", 3, false},
        {"\"items 3-49999/50000\"", 3, false},
        {nullptr, 3, false},
        {"\"bytes 100-49999/50000\"", 0, false},
        {nullptr, 0, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.contentRange ? c.contentRange : "no Content-Range") + " at " +
                     std::to_string(c.offset));
        // A fresh capture and server state per case, so the error-line check sees only this case.
        LogCapture log({"web"});
        mServer.Reset();
        Serve("/partial.bin",
              std::string("\"status\": 206") +
                  (c.contentRange ? std::string(", \"headers\": [[\"Content-Range\", ") + c.contentRange + "]]"
                                  : std::string()));
        // Served on the same server, so the follow-up request shows whether leftover body bytes
        // leak into it.
        Serve("/next.bin");
        HttpClient client;
        std::ostringstream out;
        client.StartingAt(c.offset).Setup(mServer.Url("/partial.bin"));
        EXPECT_EQ(client.HasSetupSucceeded(), c.accepted);
        EXPECT_FALSE(client.HasRestarted());
        if (c.accepted)
        {
            // An accepted 206 leaves the result at kResultNone until its body is read.
            EXPECT_EQ(client.GetResult(), HttpClient::kResultNone);
            continue;
        }
        // A refused 206 ends as an interruption with nothing to read, a logged header line and a
        // non-empty LastError.
        EXPECT_EQ(client.GetResult(), HttpClient::kResultInterrupted);
        EXPECT_FALSE(client.HasBytesToRead());
        EXPECT_FALSE(log.Matching("| error  | Bad response header: Content-Range: ").empty());
        EXPECT_FALSE(client.LastError().empty());
        // The unread body is not taken for the next answer.
        client.StartingAt(0).Setup(mServer.Url("/next.bin"));
        ASSERT_TRUE(client.HasSetupSucceeded());
        Drain(client, out);
        EXPECT_EQ(out.str(), mBody);
    }
}

// One 416 scenario: the Content-Range sent with it, the offset asked for, the expected Setup
// outcome and result, and whether a "Bad response header" error line appears.
struct RangeCase
{
    const char* contentRange; // JSON value of the 416's Content-Range
    long offset;
    bool succeeded;
    int result;
    bool badHeaderLine;
};

TEST_F(HttpClientFault, Answers416AreJudgedByTheTotalAfterTheLastSlash)
{
    // A 416 succeeds only when the number after the last slash equals the offset, meaning the
    // output is already complete at 50000; leading spaces and trailing text around the number are
    // tolerated. A different total (60000 against 50000) or a value with no slash fails with
    // kResultNone. A total that is not a number, or that overflows, fails with kResultError and
    // logs the header. The JSON null case is a connection failure.
    const RangeCase cases[] = {
        {"\"bytes */50000\"", 50000, true, HttpClient::kResultNone, false},
        {"\"bytes */  50000 trailing\"", 50000, true, HttpClient::kResultNone, false},
        {"\"bytes */50000\"", 60000, false, HttpClient::kResultNone, false},
        {"\"bytes */abc\"", 60000, false, HttpClient::kResultError, true},
        {"\"bytes */99999999999999999999999\"", 60000, false, HttpClient::kResultError, true},
        {"\"bytes 50000\"", 60000, false, HttpClient::kResultNone, false},
        {"null", 60000, false, HttpClient::kResultConnectionFailed, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.contentRange) + " at " + std::to_string(c.offset));
        LogCapture log({"web"});
        mServer.Reset();
        Serve("/range.bin", std::string("\"content_range_416\": ") + c.contentRange);
        HttpClient client;
        client.StartingAt(c.offset).Setup(mServer.Url("/range.bin"));
        EXPECT_EQ(client.HasSetupSucceeded(), c.succeeded);
        EXPECT_EQ(client.GetResult(), c.result);
        if (c.succeeded)
        {
            // On success the total becomes the offset, and once HasBytesToRead finds nothing to
            // read the result changes from kResultNone to kResultComplete.
            EXPECT_EQ(client.GetTotalLenght(), c.offset);
            EXPECT_FALSE(client.HasBytesToRead());
            EXPECT_EQ(client.GetResult(), HttpClient::kResultComplete);
        }
        const std::string value =
            c.contentRange[0] == '"' ? std::string(c.contentRange + 1, std::strlen(c.contentRange) - 2) : std::string();
        EXPECT_EQ(log.HasMessage("web", "error", "Bad response header: Content-Range: " + value), c.badHeaderLine);
    }
}

TEST_F(HttpClientFault, StatusesOtherThan200And206FailWithResultNone)
{
    // Redirects, authentication refusals and server errors all make Setup fail, yet leave the
    // result at kResultNone, unlike a connection failure or an interruption.
    for (const int status : {301, 401, 403, 500, 503})
    {
        mServer.Reset();
        Serve("/status", "\"status\": " + std::to_string(status));
        HttpClient client;
        client.Setup(mServer.Url("/status"));
        EXPECT_FALSE(client.HasSetupSucceeded()) << status;
        EXPECT_EQ(client.GetResult(), HttpClient::kResultNone) << status;
    }
}

// Bodies of unannounced length are read to their real end; a chunked body that
// breaks off is an interruption. A body ending on a chunk boundary is not
// followed by an empty Read (which a download job takes for a pause).
TEST_F(HttpClientFault, BodiesWithoutContentLengthAreReadToTheirEnd)
{
    // Exactly two kChunkSize reads' worth, so the body's end falls on a read boundary.
    const std::string exact = PatternBytes(2 * HttpClient::kChunkSize, 11);
    struct Case
    {
        const char* rule;
        const std::string* body;
        int result;
        std::size_t bytes;
    };
    // Close-delimited and chunked bodies, including one-byte chunks and bodies ending exactly on a
    // chunk boundary, must arrive whole; chunked bodies cut at 20000 or at 0 keep what arrived and
    // end interrupted.
    const Case cases[] = {
        {"\"length\": \"close\"", &mBody, HttpClient::kResultComplete, mBody.size()},
        {"\"length\": \"chunked\"", &mBody, HttpClient::kResultComplete, mBody.size()},
        {"\"length\": \"chunked\", \"chunk_size\": 1", &mBody, HttpClient::kResultComplete, mBody.size()},
        {"\"length\": \"close\"", &exact, HttpClient::kResultComplete, exact.size()},
        {"\"length\": \"chunked\"", &exact, HttpClient::kResultComplete, exact.size()},
        {"\"length\": \"chunked\", \"cut_after\": 20000", &mBody, HttpClient::kResultInterrupted, 20000},
        {"\"length\": \"chunked\", \"cut_after\": 0", &mBody, HttpClient::kResultInterrupted, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.rule) + " with " + std::to_string(c.body->size()) + " bytes");
        mServer.Reset();
        WriteFile(mDir.Path() / "case.bin", *c.body);
        mServer.Route("{\"path\": \"/nolength\", \"body_file\": " + FaultServer::Quote(mDir / "case.bin") + ", " +
                      c.rule + "}");
        HttpClient client;
        std::ostringstream out;
        client.Setup(mServer.Url("/nolength"));
        ASSERT_TRUE(client.HasSetupSucceeded());
        int emptyReads = 0;
        while (client.HasBytesToRead())
        {
            // Read returns the number of bytes it took; zero-byte reads are counted only to assert
            // that none happen on a clean end.
            if (client.Read(out) == 0)
                ++emptyReads;
        }
        EXPECT_EQ(client.GetResult(), c.result);
        EXPECT_EQ(out.str(), c.body->substr(0, c.bytes));
        if (c.result == HttpClient::kResultComplete)
        {
            EXPECT_EQ(emptyReads, 0);
        }
    }
}

TEST_F(HttpClientFault, JsonAnswerInChunksArrivesWhole)
{
    const std::string json = "{\"total\": 1, \"resources\": [{\"version\": \"1.2.3\"}]}";
    // A chunk size of 7 splits the JSON mid-token, so only correct reassembly gives back the exact
    // text.
    mServer.Route(
        "{\"path\": \"/api/resources/soft/X/mac/latest\", \"body\": " + FaultServer::Quote(json) +
        ", \"length\": \"chunked\", \"chunk_size\": 7, \"headers\": [[\"Content-Type\", \"application/json\"]]}");
    HttpClient client;
    std::stringstream out;
    client.Setup(mServer.Url("/api/resources/soft/X/mac/latest"));
    ASSERT_TRUE(client.HasSetupSucceeded());
    Drain(client, out);
    EXPECT_EQ(client.GetResult(), HttpClient::kResultComplete);
    EXPECT_EQ(out.str(), json);
}

TEST_F(HttpClientFault, UserInformationBecomesBasicAuthenticationWithThePasswordMasked)
{
    LogCapture log({"web"});
    // The password holds a colon, so only the first colon after the user name separates user from
    // password.
    Serve("/private.bin", "\"auth\": {\"user\": \"anna\", \"password\": \"s3cr:et\"}");
    const std::string hostPort = mServer.Url("").substr(7);
    HttpClient client;
    std::ostringstream out;
    client.Setup("http://anna:s3cr:et@" + hostPort + "/private.bin");
    ASSERT_TRUE(client.HasSetupSucceeded());
    Drain(client, out);
    EXPECT_EQ(out.str(), mBody);

    // The destructor of Poco's encoder flushes its output, so the inner scope must end before
    // expected is read.
    std::ostringstream expected;
    {
        Poco::Base64Encoder encoder(expected);
        encoder << "anna:s3cr:et";
    }
    EXPECT_EQ(mServer.RequestsFor("/private.bin").at(0).Header("Authorization"), "Basic " + expected.str());
    EXPECT_TRUE(log.HasMessage("web", "debug", "Authenticate with anna:***"));
    EXPECT_TRUE(log.HasMessage("web", "debug", "Request URI: http://anna:***@" + hostPort + "/private.bin"));
    // No captured line may contain any part of the password.
    for (const auto& line : log.Lines())
        EXPECT_EQ(line.find("s3cr"), std::string::npos) << line;

    // Without credentials the server refuses.
    client.Setup("http://" + hostPort + "/private.bin");
    // Setup without user information sends no Authorization header, and the server refuses.
    EXPECT_FALSE(client.HasSetupSucceeded());
}

TEST_F(HttpClientFault, MaskPasswordTouchesOnlyThePasswordOfTheUserInformation)
{
    // The user information ends at the last @ before the path, so "a@b" is masked whole as one
    // password, while an @ in the path or query is left alone; URLs with no password or an empty
    // one, and the empty string, come back unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {"http://u:p@h/x", "http://u:***@h/x"},
        {"http://u@h:80/x", "http://u@h:80/x"},
        {"http://u:@h/x", "http://u:@h/x"},
        {"u:pw@h/x?a=b@c", "u:***@h/x?a=b@c"},
        {"http://h:8080/a@b", "http://h:8080/a@b"},
        {"https://me:a@b@h/x", "https://me:***@h/x"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HttpClient::MaskPassword(c.first), c.second) << c.first;
}

TEST_F(HttpClientFault, ResponseHeaderIsLoggedOnlyWhenWebDebugIsOn)
{
    Serve("/a.bin");
    {
        LogCapture log;
        // Web logging is cleared for this capture, so no Response Header line may appear; the
        // second capture turns web debug on.
        CSingleton<CLog>::getInstance()->ClearLevel("web");
        HttpClient client;
        client.Setup(mServer.Url("/a.bin"));
        EXPECT_TRUE(log.Matching("Response Header: ").empty());
    }
    {
        LogCapture log({"web"});
        HttpClient client;
        client.Setup(mServer.Url("/a.bin"));
        const auto lines = log.Matching("Response Header: HTTP/1.1 200 OK");
        ASSERT_EQ(lines.size(), 1u);
        // The whole header arrives in one log line, so Content-Length is found inside the single
        // matched line.
        EXPECT_NE(lines[0].find("Content-Length: 50000"), std::string::npos);
    }
}

// A refused answer's body, left unread, must not be taken for the next answer,
// even on a connection the server keeps open.
TEST_F(HttpClientFault, UnreadBodyIsNotReadAsTheNextResponse)
{
    // The refused body is itself a well-formed HTTP response; had the client read it as the next
    // answer, /a.bin would yield WRONG without reaching the server.
    const std::string fake = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nWRONG";
    mServer.Route("{\"path\": \"/refused\", \"status\": 500, \"body\": " + FaultServer::Quote(fake) + "}");
    Serve("/a.bin");
    HttpClient client;
    client.Setup(mServer.Url("/refused"));
    EXPECT_FALSE(client.HasSetupSucceeded());
    std::ostringstream out;
    client.Setup(mServer.Url("/a.bin"));
    ASSERT_TRUE(client.HasSetupSucceeded());
    Drain(client, out);
    EXPECT_EQ(client.GetResult(), HttpClient::kResultComplete);
    EXPECT_EQ(out.str(), mBody);
    EXPECT_EQ(mServer.RequestsFor("/a.bin").size(), 1u);
}

// One client keeps its connection between requests to the same host and port
// as long as each body was read cleanly to its end; the server's connection
// numbers show when it connected again.
TEST_F(HttpClientFault, ConnectionIsReusedAfterACleanBodyOnly)
{
    struct Case
    {
        const char* label;
        std::string firstRule; // extra fields of the first path's rule
        bool readFirst;        // whether the first body is read to its end
        bool reused;
    };
    // Fixed-length, chunked (including on a chunk boundary) and empty bodies read to their end
    // keep the connection; a refused or unread answer, a body ended by the close, or a cut body
    // each force a new one.
    const Case cases[] = {
        {"fixed length read whole", "", true, true},
        {"chunked read whole", "\"length\": \"chunked\"", true, true},
        {"chunked ending on a chunk boundary", "\"length\": \"chunked\", \"chunk_size\": 10000", true, true},
        {"empty body", "\"body_file\": null, \"body\": \"\"", true, true},
        {"refused answer left unread", "\"status\": 404", false, false},
        {"body left unread", "", false, false},
        {"body ended by the close", "\"length\": \"close\"", true, false},
        {"body cut", "\"cut_after\": 1000", true, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        mServer.Reset();
        Serve("/first", c.firstRule);
        Serve("/second");
        HttpClient client;
        std::ostringstream out;
        client.Setup(mServer.Url("/first"));
        // When the first body is not read, the second Setup must not reuse the connection that
        // still holds those bytes.
        if (c.readFirst)
            Drain(client, out);
        client.Setup(mServer.Url("/second"));
        ASSERT_TRUE(client.HasSetupSucceeded());
        std::ostringstream second;
        Drain(client, second);
        EXPECT_EQ(second.str(), mBody);
        const auto requests = mServer.Requests();
        ASSERT_EQ(requests.size(), 2u);
        // connection is the server's number for the TCP connection each request arrived on.
        EXPECT_EQ(requests[0].connection == requests[1].connection, c.reused)
            << requests[0].connection << " then " << requests[1].connection;
    }

    // Another port is another connection.
    FaultServer other;
    other.Route("{\"path\": \"/x\", \"body\": \"x\"}");
    mServer.Reset();
    Serve("/second");
    HttpClient client;
    std::ostringstream out;
    // A request to another port first still lets the two following requests to mServer share one
    // connection.
    client.Setup(other.Url("/x"));
    Drain(client, out);
    client.Setup(mServer.Url("/second"));
    Drain(client, out);
    client.Setup(mServer.Url("/second"));
    Drain(client, out);
    const auto requests = mServer.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].connection, requests[1].connection);
    EXPECT_EQ(out.str(), "x" + mBody + mBody);
}

TEST_F(HttpClientFault, FailedWriteRecordsPositionMinusOne)
{
    Serve("/a.bin");
    HttpClient client;
    std::ostringstream out;
    // badbit makes every write to out fail.
    out.setstate(std::ios::badbit);
    client.Setup(mServer.Url("/a.bin"));
    ASSERT_TRUE(client.HasSetupSucceeded());
    ASSERT_TRUE(client.HasBytesToRead());
    // Read still reports a full kChunkSize taken from the response, but the position becomes -1 to
    // record the failed write.
    EXPECT_EQ(client.Read(out), static_cast<long>(HttpClient::kChunkSize));
    EXPECT_EQ(client.GetPosition(), -1);
    Drain(client, out);
    EXPECT_EQ(client.GetResult(), HttpClient::kResultComplete); // reading goes on
}

TEST_F(HttpClientFault, ProgressWithUnknownLengthIsNotAFraction)
{
    Serve("/nolength", "\"length\": \"close\"");
    HttpClient client;
    std::ostringstream out;
    client.Setup(mServer.Url("/nolength"));
    ASSERT_TRUE(client.HasSetupSucceeded());
    // Without Content-Length the total is -1, and after a read GetProgress comes out negative
    // rather than as a fraction between 0 and 1.
    EXPECT_EQ(client.GetTotalLenght(), -1);
    client.HasBytesToRead();
    client.Read(out);
    EXPECT_LT(client.GetProgress(), 0.0);
}

} // namespace
