// The IPC client against the real Unix-socket transport and a recording test service.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "interprocess/src/IPCCommon.h"
#include "interprocess/src/mac/IPCClient_mac.h"
#include "tests/ipc/IpcTestSupport.h"
#include "tests/support/TempDir.h"

using namespace Norvale::IPC;
using Norvale::Test::CountingFactory;
using Norvale::Test::ScopedEnv;
using Norvale::Test::TempDir;
using Norvale::Test::TestService;
using Mode = TestService::Mode;

namespace {

// Name of the test service. Its socket is kMacDomainName followed by this name, inside the domain
// folder.
const char* const kService = "TestService";

class IPCClientTest : public ::testing::Test
{
protected:
    // Both domain variables point at this temp folder, so a TestService listening at ServicePath
    // is found by privileged and unprivileged clients alike.
    TempDir mDir{"norvale-ipc"};
    ScopedEnv mUserDir{"UPDATER_IPC_USER_DIR", mDir.Path().string()};
    ScopedEnv mSystemDir{"UPDATER_IPC_SYSTEM_DIR", mDir.Path().string()};

    std::string ServicePath() const { return mDir / (kMacDomainName + kService); }
};

// Returns the data entry under key. If the entry is missing, it fails the test without stopping it
// and returns an empty string.
std::string DataOf(const TestService::Record& record, const std::string& key)
{
    std::string bytes;
    EXPECT_TRUE(record.message.GetData(key, bytes)) << key;
    return bytes;
}

} // namespace

TEST(CreateMessage, HoldsTheNameAsStringAndTheTextAsData)
{
    // The text is 6 bytes and includes a zero byte.
    const std::string text("run \0x", 6);
    // The message must have exactly two entries. "source" is a string cut at the first zero byte
    // ("upd\0ater" gives "upd"). "message" is data that keeps all 6 bytes.
    auto message = CreateMessage(std::string("upd\0ater", 8), text);
    EXPECT_EQ(message.Size(), 2u);
    std::string value;
    ASSERT_TRUE(message.GetString("source", value));
    EXPECT_EQ(value, "upd");
    ASSERT_TRUE(message.GetData("message", value));
    EXPECT_EQ(value, text);
}

TEST_F(IPCClientTest, NoServiceGivesConnectionFailedAndTheNextCallReconnects)
{
    // The factory's Count is compared before and after a call to see how many connection objects
    // that call created.
    CountingFactory factory;
    IPCClient client("updater", kService, 0, false);
    std::string reply = "stale";
    // With no service listening, the call gives kConnectionFailed and clears the reply ("stale"
    // becomes empty).
    EXPECT_EQ(client.SyncSendWithReply("first", reply).GetValue(), kConnectionFailed);
    EXPECT_EQ(reply, "");
    const std::size_t afterFailure = factory.Count();
    EXPECT_GE(afterFailure, 1u);

    TestService service(ServicePath());
    ASSERT_TRUE(service.Start());
    // Once the service is up, the same client succeeds by creating exactly one new connection
    // object. The echo service answers "re:" followed by the request.
    auto code = client.SyncSendWithReply("second", reply);
    EXPECT_FALSE(static_cast<bool>(code)) << code.GetErrorMessage();
    EXPECT_EQ(reply, "re:second");
    EXPECT_EQ(factory.Count(), afterFailure + 1) << "a new connection object for the second call";
    ASSERT_EQ(service.Records().size(), 1u);
}

TEST_F(IPCClientTest, RequestsWhileAReplyIsAwaitedAreRefusedAndSendNothing)
{
    // kHold keeps each request unanswered until Release is called.
    TestService service(ServicePath(), Mode::kHold);
    ASSERT_TRUE(service.Start());
    IPCClient client("updater", kService, 0, false);
    std::string reply;
    // Nothing has been sent yet, so there is no reply to receive.
    EXPECT_EQ(client.ReceiveReply(reply).GetValue(), kNoMessageSent);

    ASSERT_FALSE(static_cast<bool>(client.AsyncSendWithReply("first")));
    ASSERT_TRUE(service.WaitForRecords(1));
    // While the async request is waiting for its reply, Send, AsyncSendWithReply and
    // SyncSendWithReply all give kOperationInProgress. The sync call leaves its reply string as it
    // was.
    EXPECT_EQ(client.Send("refused send").GetValue(), kOperationInProgress);
    EXPECT_EQ(client.AsyncSendWithReply("refused request").GetValue(), kOperationInProgress);
    std::string untouched = "keep";
    EXPECT_EQ(client.SyncSendWithReply("refused sync", untouched).GetValue(), kOperationInProgress);
    EXPECT_EQ(untouched, "keep");

    service.Release("done");
    // After Release the waiting reply can be read once. A second ReceiveReply again finds nothing
    // sent.
    EXPECT_FALSE(static_cast<bool>(client.ReceiveReply(reply)));
    EXPECT_EQ(reply, "done");
    EXPECT_EQ(client.ReceiveReply(reply).GetValue(), kNoMessageSent);

    // The stream is ordered: once the marker is in, anything sent by the refused calls would be too.
    EXPECT_FALSE(static_cast<bool>(client.Send("marker")));
    ASSERT_TRUE(service.WaitForRecords(2));
    auto records = service.Records();
    ASSERT_EQ(records.size(), 2u);
    // Only "first" (which expects a reply) and the "marker" (which does not) arrived.
    EXPECT_EQ(DataOf(records[0], "message"), "first");
    EXPECT_TRUE(records[0].expectsReply);
    EXPECT_EQ(DataOf(records[1], "message"), "marker");
    EXPECT_FALSE(records[1].expectsReply);
}

TEST_F(IPCClientTest, TimeoutAgainstASilentServiceGivesConnectionFailedAndTheNextRequestReconnects)
{
    // kSilent records each request but never answers it.
    TestService service(ServicePath(), Mode::kSilent);
    ASSERT_TRUE(service.Start());
    CountingFactory factory;
    // The client's time-out is 100 here; the elapsed checks below treat it as milliseconds.
    IPCClient client("updater", kService, 100, false);
    const std::size_t created = factory.Count();

    std::string reply = "untouched";
    const auto start = std::chrono::steady_clock::now();
    auto code = client.SyncSendWithReply("hello", reply);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The timed-out call gives kConnectionFailed after at least 100 ms and well under 10 s, leaves
    // the reply untouched, and the request was still delivered once.
    EXPECT_EQ(code.GetValue(), kConnectionFailed);
    EXPECT_EQ(reply, "untouched");
    EXPECT_GE(elapsed, std::chrono::milliseconds(100));
    EXPECT_LT(elapsed, std::chrono::seconds(10));
    EXPECT_EQ(service.Records().size(), 1u);

    service.SetMode(Mode::kEcho);
    // After the time-out, the next request uses exactly one new connection object and makes a
    // second connection to the service, which now echoes.
    code = client.SyncSendWithReply("again", reply);
    EXPECT_FALSE(static_cast<bool>(code)) << code.GetErrorMessage();
    EXPECT_EQ(reply, "re:again");
    EXPECT_EQ(factory.Count(), created + 1);
    EXPECT_EQ(service.Connections(), 2u);
}

TEST_F(IPCClientTest, ZeroTimeoutWaitsAsLongAsTheServiceTakes)
{
    TestService service(ServicePath(), Mode::kHold);
    ASSERT_TRUE(service.Start());
    // A time-out of 0 puts no limit on the wait.
    IPCClient client("updater", kService, 0, false);
    // The sync call runs on another thread so the test can check that it is still blocked.
    auto pending = std::async(std::launch::async, [&client] {
        std::string reply;
        auto code = client.SyncSendWithReply("slow", reply);
        return std::make_pair(code, reply);
    });
    ASSERT_TRUE(service.WaitForRecords(1));
    // Well past any time-out the client could wrongly apply, it must still be waiting.
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(400)), std::future_status::timeout);
    // Released with "finally", the blocked call must return success with that reply.
    service.Release("finally");
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto result = pending.get();
    EXPECT_FALSE(static_cast<bool>(result.first));
    EXPECT_EQ(result.second, "finally");
}

TEST_F(IPCClientTest, ReplyWithoutAMessageDataEntryIsOkAndEmpty)
{
    // A reply with no "message" entry, or with "message" as a string instead of data, counts as
    // success with an empty reply ("stale" is cleared).
    for (Mode mode : {Mode::kNoMessage, Mode::kStringMessage})
    {
        TestService service(ServicePath(), mode);
        ASSERT_TRUE(service.Start());
        IPCClient client("updater", kService, 0, false);
        std::string reply = "stale";
        auto code = client.SyncSendWithReply("question", reply);
        EXPECT_FALSE(static_cast<bool>(code)) << static_cast<int>(mode);
        EXPECT_EQ(reply, "") << static_cast<int>(mode);
    }
}

TEST_F(IPCClientTest, ZeroBytesInTheMessageSurviveWhileTheClientNameEndsAtItsFirst)
{
    TestService service(ServicePath());
    ASSERT_TRUE(service.Start());
    // Both the client name and the text contain zero bytes; the text is 8 bytes and ends with one.
    IPCClient client(std::string("upd\0ater", 8), kService, 0, false);
    const std::string text("run a\0b\0", 8);
    std::string reply;
    ASSERT_FALSE(static_cast<bool>(client.SyncSendWithReply(text, reply)));
    // The echo shows all 8 bytes came back, including the trailing zero.
    EXPECT_EQ(reply, "re:" + text);

    // SetClientName changes the "source" of later messages; the second record must show "renamed".
    client.SetClientName("renamed");
    ASSERT_FALSE(static_cast<bool>(client.SyncSendWithReply("x", reply)));

    auto records = service.Records();
    ASSERT_EQ(records.size(), 2u);
    // The first record still has exactly two entries, with "source" cut to "upd" and "message"
    // whole.
    EXPECT_EQ(records[0].message.Size(), 2u);
    std::string source;
    ASSERT_TRUE(records[0].message.GetString("source", source));
    EXPECT_EQ(source, "upd");
    EXPECT_EQ(DataOf(records[0], "message"), text);
    ASSERT_TRUE(records[1].message.GetString("source", source));
    EXPECT_EQ(source, "renamed");
}

TEST_F(IPCClientTest, ServiceGoingAwayBeforeAnsweringGivesConnectionFailedAndIsLookedUpAgain)
{
    // kDrop closes the connection without answering.
    TestService service(ServicePath(), Mode::kDrop);
    ASSERT_TRUE(service.Start());
    CountingFactory factory;
    IPCClient client("updater", kService, 0, false);
    std::string reply;
    // A service that drops the connection gives kConnectionFailed, just as a time-out does.
    EXPECT_EQ(client.SyncSendWithReply("one", reply).GetValue(), kConnectionFailed);

    service.SetMode(Mode::kEcho);
    ASSERT_FALSE(static_cast<bool>(client.SyncSendWithReply("two", reply)));
    EXPECT_EQ(reply, "re:two");
    // An interruption keeps the connection object; the transport finds the service again.
    EXPECT_EQ(factory.Count(), 1u);
    EXPECT_EQ(service.Connections(), 2u);
}

TEST_F(IPCClientTest, TerminationNoticeEndsTheConnectionAndTheNextRequestReconnects)
{
    TestService service(ServicePath());
    ASSERT_TRUE(service.Start());
    CountingFactory factory;
    IPCClient client("updater", kService, 0, false);
    std::string reply;
    ASSERT_FALSE(static_cast<bool>(client.SyncSendWithReply("one", reply)));

    // The service sends a termination notice on the open connection.
    service.NotifyTermination();
    // The client cancels on the notice; its socket closes only after it marked itself disconnected.
    ASSERT_TRUE(service.WaitForDisconnections(1));
    ASSERT_FALSE(static_cast<bool>(client.SyncSendWithReply("two", reply)));
    EXPECT_EQ(reply, "re:two");
    // Unlike an interruption, the notice discards the connection object, so the next request
    // creates a second one.
    EXPECT_EQ(factory.Count(), 2u);
}

TEST_F(IPCClientTest, DestroyingAClientWithAnAwaitedReplyEndsPromptlyAndClosesTheConnection)
{
    TestService service(ServicePath(), Mode::kSilent);
    ASSERT_TRUE(service.Start());
    // The client is on the heap so it can be destroyed on another thread while a reply is still
    // awaited.
    auto client = std::make_unique<IPCClient>("updater", kService, 0, false);
    ASSERT_FALSE(static_cast<bool>(client->AsyncSendWithReply("never answered")));
    ASSERT_TRUE(service.WaitForRecords(1));
    auto destroyed = std::async(std::launch::async, [&client] { client.reset(); });
    // Destruction must finish within 10 s even though the silent service never answers, and the
    // service must see the socket close.
    ASSERT_EQ(destroyed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(service.WaitForDisconnections(1));
}

TEST_F(IPCClientTest, SendWithoutReplyArrives)
{
    TestService service(ServicePath());
    ASSERT_TRUE(service.Start());
    IPCClient client("updater", kService, 0, false);
    ASSERT_FALSE(static_cast<bool>(client.Send("note")));
    ASSERT_TRUE(service.WaitForRecords(1));
    auto records = service.Records();
    EXPECT_EQ(DataOf(records[0], "message"), "note");
    // A plain Send arrives with expectsReply false.
    EXPECT_FALSE(records[0].expectsReply);
}

TEST_F(IPCClientTest, PrivilegedConnectionServesOnlyARootService)
{
    // As a non-root user, the test service runs as that user in the privileged domain. The
    // privileged client must refuse it with kConnectionFailed, while the unprivileged one is
    // served, so only "public" is recorded.
    if (::geteuid() != 0)
    {
        // A service of this (non-root) user, in the privileged domain: refused before anything is sent.
        TestService service(ServicePath());
        ASSERT_TRUE(service.Start());
        IPCClient client("updater", kService, 0, true);
        std::string reply;
        EXPECT_EQ(client.SyncSendWithReply("secret", reply).GetValue(), kConnectionFailed);
        IPCClient unprivileged("updater", kService, 0, false);
        EXPECT_FALSE(static_cast<bool>(unprivileged.SyncSendWithReply("public", reply)));
        auto records = service.Records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(DataOf(records[0], "message"), "public");
        return;
    }
    // As root: the service of root is served ...
    {
        TestService service(ServicePath());
        ASSERT_TRUE(service.Start());
        IPCClient client("updater", kService, 0, true);
        std::string reply;
        ASSERT_FALSE(static_cast<bool>(client.SyncSendWithReply("to root", reply)));
        EXPECT_EQ(reply, "re:to root");
    }
    // ... and one run by another user in the privileged domain is not.
    uid_t uid;
    gid_t gid;
    // The rest needs a "nobody" account to run a service as another user.
    if (!Norvale::Test::NobodyIds(uid, gid))
    {
        GTEST_SKIP() << "no user 'nobody'";
    }
    // Opening the temp folder to 0755 lets "nobody" pass through it to the domain folder it owns.
    ASSERT_EQ(::chmod(mDir.Path().c_str(), 0755), 0);
    const std::string domain = mDir / "domain";
    ASSERT_EQ(::mkdir(domain.c_str(), 0755), 0);
    Norvale::Test::Chown(domain, uid, gid);
    const std::string probe = mDir / "ipc_probe";
    Norvale::Test::CopyExecutable(IPC_PROBE_PATH, probe);
    // The privileged domain now points at nobody's folder, so privileged clients look for the
    // service there.
    ScopedEnv systemDir("UPDATER_IPC_SYSTEM_DIR", domain);

    // The probe serves as "nobody" at the service path, prints "ready" once it listens, and
    // answers each request with the request text.
    Norvale::Test::UserProcess impostor({probe, "serve", domain + "/" + kMacDomainName + kService}, uid, gid, true);
    std::string line;
    ASSERT_TRUE(impostor.ReadLine(line, 10000));
    ASSERT_EQ(line, "ready");
    {
        IPCClient client("updater", kService, 0, true);
        std::string reply;
        // The privileged client refuses a service owned by "nobody": kConnectionFailed and an
        // empty reply.
        EXPECT_EQ(client.SyncSendWithReply("secret", reply).GetValue(), kConnectionFailed);
        EXPECT_EQ(reply, "");
        // The user domain is elsewhere: make this one look there too, to show the impostor does answer.
        ScopedEnv userDir("UPDATER_IPC_USER_DIR", domain);
        IPCClient plain("updater", kService, 0, false);
        ASSERT_FALSE(static_cast<bool>(plain.SyncSendWithReply("public", reply)));
        EXPECT_EQ(reply, "public");
    }
    // Closing the probe's input ends it. Its output lines must show only the unprivileged request
    // arrived.
    impostor.CloseInput();
    ASSERT_NE(impostor.Wait(10000), -1);
    std::vector<std::string> lines;
    while (impostor.ReadLine(line, 1000))
        lines.push_back(line);
    EXPECT_EQ(lines, std::vector<std::string>({"request public"})) << "the privileged client sent nothing";
}

TEST_F(IPCClientTest, AttachedDescriptorsTravelBesideTheMessageAndTheServiceReadsThem)
{
    TestService service(ServicePath());
    ASSERT_TRUE(service.Start());
    IPCClient client("updater", kService, 0, false);
    const int package = Norvale::Test::OpenFileWith(mDir / "a.pkg", "package bytes");
    const int signature = Norvale::Test::OpenFileWith(mDir / "a.pkg.sig", "signature bytes");
    std::string reply;
    // The package and signature descriptors travel under their own keys next to the text.
    auto code = client.SyncSendWithReply("run installer", {{"package", package}, {"signature", signature}}, reply);
    ASSERT_FALSE(static_cast<bool>(code)) << code.GetErrorMessage();
    EXPECT_EQ(reply, "re:run installer");
    // The caller's own descriptors are untouched.
    EXPECT_EQ(Norvale::Test::ContentOf(package), "package bytes");
    ::close(package);
    ::close(signature);

    auto records = service.Records();
    ASSERT_EQ(records.size(), 1u);
    const auto& message = records[0].message;
    // The received message holds four entries: source, message and the two descriptors.
    EXPECT_EQ(message.Size(), 4u);
    std::string source;
    ASSERT_TRUE(message.GetString("source", source));
    EXPECT_EQ(source, "updater");
    EXPECT_EQ(DataOf(records[0], "message"), "run installer");
    int fd = -1;
    ASSERT_TRUE(message.GetFileDescriptor("package", fd));
    EXPECT_EQ(Norvale::Test::ContentOf(fd), "package bytes");
    // The descriptor the service received has close-on-exec set.
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    ASSERT_TRUE(message.GetFileDescriptor("signature", fd));
    EXPECT_EQ(Norvale::Test::ContentOf(fd), "signature bytes");

    // The text-only form is unchanged: two entries.
    ASSERT_FALSE(static_cast<bool>(client.SyncSendWithReply("plain", reply)));
    records = service.Records();
    ASSERT_EQ(records.size(), 2u);
    // Without attachments the message again has only its two entries.
    EXPECT_EQ(records[1].message.Size(), 2u);
}

TEST_F(IPCClientTest, AttachmentsThatCannotTravelAreRefusedAndNothingIsSent)
{
    TestService service(ServicePath());
    ASSERT_TRUE(service.Start());
    IPCClient client("updater", kService, 0, false);
    const int file = Norvale::Test::OpenFileWith(mDir / "f", "x");
    // Duplicating and then closing gives a descriptor number that is no longer open.
    const int closed = ::dup(file);
    ::close(closed);
    std::vector<IPCClient::Attachment> tooMany;
    // Nine attachments must be refused.
    tooMany.reserve(9);
    for (int i = 0; i < 9; ++i)
        tooMany.push_back({"fd" + std::to_string(i), file});
    struct Case
    {
        const char* name;
        std::vector<IPCClient::Attachment> attachments;
    };
    const Case cases[] = {
        {"the message key", {{"message", file}}},
        {"the source key", {{"source", file}}},
        {"a key given twice", {{"package", file}, {"package", file}}},
        {"a descriptor that is not open", {{"package", closed}}},
        {"more than a message carries", tooMany},
    };
    for (const auto& c : cases)
    {
        std::string reply = "untouched";
        // Each case must give kUnknownError and leave the reply as it was. The cases are the
        // reserved keys "message" and "source", a repeated key, a descriptor that is not open, and
        // nine attachments.
        EXPECT_EQ(client.SyncSendWithReply("refused", c.attachments, reply).GetValue(), kUnknownError) << c.name;
        EXPECT_EQ(reply, "untouched") << c.name;
    }
    std::string reply;
    // One valid attachment is sent last as a marker. Since only it is recorded, none of the
    // refused calls sent anything.
    ASSERT_FALSE(static_cast<bool>(client.SyncSendWithReply("marker", {{"package", file}}, reply)));
    auto records = service.Records();
    ASSERT_EQ(records.size(), 1u) << "only the marker was sent";
    EXPECT_EQ(DataOf(records[0], "message"), "marker");
    ::close(file);
}

// The service (as "nobody") cannot open the file by its path, but reads it through the descriptor
// the client opened: how a root helper reads a package from a user's FUSE mount.
TEST_F(IPCClientTest, AFileTheServiceCannotOpenByPathIsReadThroughTheAttachedDescriptor)
{
    uid_t uid;
    gid_t gid;
    // Needs root to run the service as "nobody".
    if (::geteuid() != 0 || !Norvale::Test::NobodyIds(uid, gid))
    {
        GTEST_SKIP() << "needs root and the user 'nobody'";
    }
    ASSERT_EQ(::chmod(mDir.Path().c_str(), 0755), 0);
    const std::string domain = mDir / "domain";
    ASSERT_EQ(::mkdir(domain.c_str(), 0755), 0);
    Norvale::Test::Chown(domain, uid, gid);
    const std::string secretDir = mDir / "private";
    // The 0700 folder belongs to the root test, so "nobody" cannot open the file inside it by
    // path.
    ASSERT_EQ(::mkdir(secretDir.c_str(), 0700), 0);
    const std::string secret = secretDir + "/package";
    // The file is opened by the root test, and that descriptor is what gets attached.
    const int fd = Norvale::Test::OpenFileWith(secret, "only-through-the-descriptor");
    const std::string probe = mDir / "ipc_probe";
    Norvale::Test::CopyExecutable(IPC_PROBE_PATH, probe);

    Norvale::Test::UserProcess service({probe, "serve", domain + "/" + kMacDomainName + kService}, uid, gid, true);
    std::string line;
    ASSERT_TRUE(service.ReadLine(line, 10000));
    ASSERT_EQ(line, "ready");
    {
        ScopedEnv userDir("UPDATER_IPC_USER_DIR", domain);
        IPCClient client("updater", kService, 0, false);
        std::string reply;
        ASSERT_FALSE(static_cast<bool>(client.SyncSendWithReply(secret, {{"package", fd}}, reply)));
        // The probe echoes the request text, which here is the file's path.
        EXPECT_EQ(reply, secret);
    }
    ::close(fd);
    service.CloseInput();
    ASSERT_NE(service.Wait(10000), -1);
    std::vector<std::string> lines;
    while (service.ReadLine(line, 1000))
        lines.push_back(line);
    // The probe's lines show the request, the file's content read through the received descriptor,
    // and its own open of the path being denied.
    EXPECT_EQ(lines, std::vector<std::string>({"request " + secret, "fd package only-through-the-descriptor",
                                               "open " + secret + " denied"}));
}

// The deployed direction: an unprivileged user's updater hands its file to a root service.
TEST_F(IPCClientTest, AnUnprivilegedClientAttachesItsFileForARootService)
{
    uid_t uid;
    gid_t gid;
    if (::geteuid() != 0 || !Norvale::Test::NobodyIds(uid, gid))
    {
        GTEST_SKIP() << "needs root and the user 'nobody'";
    }
    ASSERT_EQ(::chmod(mDir.Path().c_str(), 0755), 0);
    TestService service(ServicePath());
    // This service runs as root, while the client below runs as "nobody".
    ASSERT_TRUE(service.Start(0666));
    const std::string home = mDir / "home";
    // The home folder (0700) and the file (0600) belong to "nobody". The probe opens the file as
    // that user and attaches the descriptor.
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    Norvale::Test::WriteFile(home + "/a.pkg", "users package");
    Norvale::Test::Chown(home, uid, gid);
    Norvale::Test::Chown(home + "/a.pkg", uid, gid);
    ASSERT_EQ(::chmod((home + "/a.pkg").c_str(), 0600), 0);
    const std::string probe = mDir / "ipc_probe";
    Norvale::Test::CopyExecutable(IPC_PROBE_PATH, probe);

    Norvale::Test::UserProcess client({probe, "sendfile", kService, "1", "0", "package", home + "/a.pkg", "run it"},
                                      uid, gid, true);
    std::string line;
    ASSERT_TRUE(client.ReadLine(line, 10000));
    // The probe reports code 0 and the echoed reply.
    EXPECT_EQ(line, "code=0 reply=re:run it");
    auto records = service.Records();
    ASSERT_EQ(records.size(), 1u);
    int fd = -1;
    ASSERT_TRUE(records[0].message.GetFileDescriptor("package", fd));
    // The root service reads the user's file through the descriptor it received.
    EXPECT_EQ(Norvale::Test::ContentOf(fd), "users package");
}
