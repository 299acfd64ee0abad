// The service end of the socket transport: descriptors arriving with requests, what is done with
// descriptors that do not match their frame, idle connections, replies from other threads, and
// the socket file itself.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "platform/ipc/linux/Socket.h"
#include "platform/ipc/linux/Wire.h"
#include "tests/ipc/IpcTestSupport.h"
#include "tests/support/TempDir.h"

using namespace Norvale::Platform::IPC;
using Norvale::Test::ContentOf;
using Norvale::Test::OpenDescriptorCount;
using Norvale::Test::OpenFileWith;
using Norvale::Test::RawClient;
using Norvale::Test::TempDir;
using Norvale::Test::TestService;
using Mode = TestService::Mode;
namespace Bytes = Norvale::Test::WireBytes;

namespace {

// Each test gets a fresh temporary folder, and the socket sits at "service" inside it. Listing
// that folder therefore shows exactly what a host created or left behind.
class ServiceHostTest : public ::testing::Test
{
protected:
    TempDir mDir{"norvale-host"};
    std::string SocketPath() const { return mDir / "service"; }
};

// Encodes a request carrying the text under "message" and each (name, descriptor) pair as a
// descriptor entry. A failed encode marks the test failed but still returns the Outgoing. The id
// defaults to 1; tests that match replies to their requests pass their own.
Wire::Outgoing RequestWith(const std::string& text, const std::vector<std::pair<std::string, int>>& files,
                           uint64_t id = 1)
{
    Dictionary message;
    message.SetData("message", text.data(), text.size());
    for (const auto& file : files)
        message.SetFileDescriptor(file.first, file.second);
    Wire::Outgoing out;
    EXPECT_TRUE(Wire::Encode(Wire::Kind::kRequest, id, message, out));
    return out;
}

// Returns the "message" data entry. Because GetData's result is ignored, a missing entry yields an
// empty string.
std::string MessageOf(const Dictionary& message)
{
    std::string text;
    message.GetData("message", text);
    return text;
}

} // namespace

// Each case sends one hand-built frame together with a chosen number of copies of one open
// descriptor. Only a frame whose descriptor entries match the descriptors sent is delivered. Any
// mismatch must make the host close the connection without producing a record. In every case the
// process's count of open descriptors must come back to its starting value.
TEST_F(ServiceHostTest, DescriptorsThatDoNotMatchTheirFrameDropTheConnectionAndLeakNothing)
{
    TestService service(SocketPath());
    ASSERT_TRUE(service.Start());
    // named has one descriptor entry "package" at index 0 with an entry count of 1; namesTwo has
    // indexes 0 and 1 with a count of 2; plain has one data entry and no descriptor entry.
    const std::string named = Bytes::Frame(2, Bytes::DescriptorEntry("package", 0), 1);
    const std::string namesTwo = Bytes::Frame(2, Bytes::DescriptorEntry("a", 0) + Bytes::DescriptorEntry("b", 1), 2);
    const std::string plain = Bytes::Frame(2, Bytes::Entry(2, "message", "x"), 1);
    struct Case
    {
        const char* name;
        std::string bytes;
        std::size_t descriptors;
        bool accepted;
    };
    // The last case sends nine descriptors with a frame that names none; the connection must still
    // be dropped and all nine received descriptors closed.
    const Case cases[] = {
        {"one named, one sent (accepted)", named, 1, true},
        {"one named, none sent", named, 0, false},
        {"none named, one sent", plain, 1, false},
        {"two named, one sent", namesTwo, 1, false},
        {"one named, two sent", named, 2, false},
        {"an index out of range", Bytes::Frame(2, Bytes::DescriptorEntry("package", 3), 1), 1, false},
        {"one descriptor named twice",
         Bytes::Frame(2, Bytes::DescriptorEntry("a", 0) + Bytes::DescriptorEntry("b", 0), 2), 2, false},
        {"nine sent: more than the receiver takes (truncated)", plain, 9, false},
    };
    // The two counters run across all cases. disconnections only grows, because the service keeps
    // counting. records goes back to 0 whenever ClearRecords empties the list, so
    // WaitForRecords(++records) waits for exactly one new record.
    std::size_t disconnections = 0;
    std::size_t records = 0;
    for (const auto& c : cases)
    {
        // Taken before the file and the client are opened, so the check at the end also covers the
        // test's own file, the client socket and every descriptor the host received.
        const std::size_t before = OpenDescriptorCount();
        {
            const int file = OpenFileWith(mDir / "file", "content");
            // One descriptor listed c.descriptors times, so the number sent can vary without
            // opening more files.
            std::vector<int> descriptors(c.descriptors, file);
            RawClient client(SocketPath());
            ASSERT_TRUE(client.Connected()) << c.name;
            ASSERT_TRUE(client.Send(c.bytes, descriptors)) << c.name;
            ::close(file);
            if (c.accepted)
            {
                // Reading the delivered descriptor shows it still refers to the file sent, even
                // though the sender closed its own copy right after sending.
                ASSERT_TRUE(service.WaitForRecords(++records)) << c.name;
                int fd = -1;
                ASSERT_TRUE(service.Records().back().message.GetFileDescriptor("package", fd)) << c.name;
                EXPECT_EQ(ContentOf(fd), "content") << c.name;
                service.ClearRecords();
                records = 0;
            }
            else
            {
                EXPECT_TRUE(client.WaitClosed()) << c.name << ": the host drops the connection";
                ASSERT_TRUE(service.WaitForDisconnections(++disconnections)) << c.name;
                EXPECT_TRUE(service.Records().empty()) << c.name << ": nothing delivered";
            }
        }
        // In the accepted case the client is only destroyed when the inner scope ends, so the
        // host's disconnection can only be awaited here, after that scope.
        if (c.accepted)
        {
            ASSERT_TRUE(service.WaitForDisconnections(++disconnections)) << c.name;
        }
        EXPECT_EQ(OpenDescriptorCount(), before) << c.name << ": every descriptor received is closed";
    }
}

// Mode::kHold lets a request's callback return without replying, so the reply can be sent later
// through Release. Until then, the same connection must still answer a ping with a pong carrying
// the ping's id (8), and a new connection must still be probed successfully.
TEST_F(ServiceHostTest, PingsAreAnsweredWhileARequestIsAnsweredLaterFromAnotherThread)
{
    TestService service(SocketPath(), Mode::kHold);
    ASSERT_TRUE(service.Start());
    RawClient client(SocketPath());
    ASSERT_TRUE(client.Send(RequestWith("install", {}, 7)));
    ASSERT_TRUE(service.WaitForHeld(1));

    // The request's callback has returned and its reply is still to come: the host serves on.
    ASSERT_TRUE(client.Send(Wire::Encode(Wire::Kind::kPing, 8, Dictionary())));
    Wire::Frame frame;
    ASSERT_TRUE(client.ReadFrame(frame));
    EXPECT_EQ(frame.kind, Wire::Kind::kPong);
    EXPECT_EQ(frame.id, 8u);
    EXPECT_TRUE(ProbeService(SocketPath(), false, std::chrono::seconds(10))) << "and other connections";

    // Release runs on a separate thread that is joined before the read. The reply, with the
    // request's id 7 and the text "ok", is therefore written from a thread other than the one
    // serving the socket.
    std::thread worker([&service] { EXPECT_TRUE(service.Release("ok")); });
    worker.join();
    ASSERT_TRUE(client.ReadFrame(frame));
    EXPECT_EQ(frame.kind, Wire::Kind::kReply);
    EXPECT_EQ(frame.id, 7u);
    EXPECT_EQ(MessageOf(frame.message), "ok");
}

// The replies are built by hand from the connection id recorded with the first request. The first
// Reply for id 1 succeeds. A second Reply for the same id fails, and so do an id that was never
// sent and a request marked as expecting no reply.
TEST_F(ServiceHostTest, EachRequestIsAnsweredOnceAndOnlyOnItsLiveConnection)
{
    TestService service(SocketPath(), Mode::kHold);
    ASSERT_TRUE(service.Start());
    ServiceHost& host = service.Host();
    ServiceHost::Request request;
    RawClient client(SocketPath());
    ASSERT_TRUE(client.Send(RequestWith("first", {}, 1)));
    ASSERT_TRUE(service.WaitForRecords(1));
    const uint64_t connection = service.Records()[0].connection;
    request.connection = connection;
    request.expectsReply = true;
    request.replyId = 1;
    Dictionary reply;
    reply.SetData("message", "a", 1);
    EXPECT_TRUE(host.Reply(request, reply));
    EXPECT_FALSE(host.Reply(request, reply)) << "answered already";
    request.replyId = 2;
    EXPECT_FALSE(host.Reply(request, reply)) << "never asked";
    request.replyId = 1;
    request.expectsReply = false;
    EXPECT_FALSE(host.Reply(request, reply)) << "expects no reply";

    ASSERT_TRUE(client.Send(RequestWith("second", {}, 3)));
    ASSERT_TRUE(service.WaitForRecords(2));
    // After Disconnect, even id 3, which the client really sent, must get no reply.
    host.Disconnect(connection);
    ASSERT_TRUE(service.WaitForDisconnections(1));
    request.expectsReply = true;
    request.replyId = 3;
    EXPECT_FALSE(host.Reply(request, reply)) << "the connection is gone";

    // The client sees only the reply to id 1 and then the close; nothing is sent for the second
    // request.
    Wire::Frame frame;
    ASSERT_TRUE(client.ReadFrame(frame));
    EXPECT_EQ(frame.id, 1u);
    EXPECT_TRUE(client.WaitClosed()) << "nothing but the one reply was sent";
}

TEST_F(ServiceHostTest, IdleConnectionsAreClosedWhileOneAwaitingItsReplyIsKept)
{
    TestService service(SocketPath(), Mode::kHold);
    const auto period = std::chrono::milliseconds(300);
    // The idle period is set before Start, and 300 ms keeps the test short.
    service.Host().SetIdlePeriod(period);
    ASSERT_TRUE(service.Start());

    RawClient busy(SocketPath());
    ASSERT_TRUE(busy.Send(RequestWith("long install", {})));
    ASSERT_TRUE(service.WaitForHeld(1));
    // Connected after the busy one's last frame: idle for less time than it, at any moment.
    const auto idleSince = std::chrono::steady_clock::now();
    // The idle client connects after idleSince was taken, so when the host closes it at least one
    // period has passed since then. The busy connection has been idle for longer, yet it must be
    // kept because its request is still held.
    RawClient idle(SocketPath());
    ASSERT_TRUE(service.WaitForConnections(2));

    ASSERT_TRUE(idle.WaitClosed()) << "the idle connection is closed by the host";
    EXPECT_GE(std::chrono::steady_clock::now() - idleSince, period);
    ASSERT_TRUE(service.WaitForDisconnections(1));
    EXPECT_EQ(service.Host().ConnectionCount(), 1u) << "the one awaiting its reply is kept";
    Wire::Frame frame;
    // A ping on the kept connection is still answered, so that connection is still being served,
    // not just left open.
    ASSERT_TRUE(busy.Send(Wire::Encode(Wire::Kind::kPing, 2, Dictionary())));
    ASSERT_TRUE(busy.ReadFrame(frame));
    EXPECT_EQ(frame.kind, Wire::Kind::kPong);

    // Once answered, it is idle too, and goes the same way.
    ASSERT_TRUE(service.Release("done"));
    // Once the reply is sent, nothing is pending on the busy connection. It then counts as idle
    // and is closed as well, which leaves zero connections.
    ASSERT_TRUE(busy.ReadFrame(frame));
    EXPECT_EQ(frame.kind, Wire::Kind::kReply);
    EXPECT_TRUE(busy.WaitClosed());
    EXPECT_TRUE(service.WaitForDisconnections(2));
    EXPECT_EQ(service.Host().ConnectionCount(), 0u);
}

namespace {

// Entry names sorted, so the comparisons do not depend on the order in which the directory is
// read.
std::vector<std::string> Listing(const std::string& directory)
{
    std::vector<std::string> names;
    for (const auto& entry : boost::filesystem::directory_iterator(directory))
    {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Uses lstat, so a symlink reports its own mode and not its target's; the planted-path test relies
// on this. A failed lstat marks the test failed and returns a zero mode.
mode_t ModeOf(const std::string& path)
{
    struct stat info
    {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode;
}

// A socket file with no one listening, as a crashed service leaves it.
void MakeStaleSocket(const std::string& path)
{
    // Binding creates the socket file. Closing without listen leaves a file that nobody accepts
    // connections on. The path's terminating zero comes from the zero-initialised address.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
}

// Sets the process umask for the object's lifetime and restores the previous one on destruction.
// The umask is process-wide, so it applies to anything created meanwhile.
class ScopedUmask
{
public:
    explicit ScopedUmask(mode_t mask) : mPrevious(::umask(mask)) {}
    ~ScopedUmask() { ::umask(mPrevious); }

private:
    mode_t mPrevious;
};

} // namespace

// Under umask 027, a socket created in the usual way would lose group write and all bits for
// others: 0666 would become 0640. The test requires the exact mode asked for, 0600 or 0666, a
// socket type, no other entry beside it, and its removal on Stop.
TEST_F(ServiceHostTest, TheSocketGetsExactlyItsModeWhateverTheUmask)
{
    ScopedUmask umask(027);
    for (mode_t mode : {mode_t(0600), mode_t(0666)})
    {
        TestService service(SocketPath());
        ASSERT_TRUE(service.Start(mode));
        EXPECT_TRUE(S_ISSOCK(ModeOf(SocketPath())));
        EXPECT_EQ(ModeOf(SocketPath()) & 07777, mode);
        EXPECT_EQ(Listing(mDir.Path().string()), std::vector<std::string>({"service"})) << "nothing left beside it";
        EXPECT_TRUE(ProbeService(SocketPath(), false, std::chrono::seconds(10)));
        service.Stop();
        EXPECT_TRUE(Listing(mDir.Path().string()).empty());
    }
}

// Each case plants something other than a socket at the socket path. Start must fail with "is not
// a socket" and leave the planted entry with the same inode and mode. The symlink target must keep
// its content and its 0640 mode, and the other folder must keep 0700.
TEST_F(ServiceHostTest, NothingPlantedAtTheSocketPathIsFollowedOrReplaced)
{
    TempDir elsewhere("norvale-host-target");
    const std::string target = elsewhere / "target";
    Norvale::Test::WriteFile(target, "keep");
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    struct Case
    {
        const char* name;
        std::function<void(const std::string&)> plant;
    };
    const Case cases[] = {
        {"a symlink to a file", [&](const std::string& p) { ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0); }},
        {"a symlink to a folder",
         [&](const std::string& p) { ASSERT_EQ(::symlink(elsewhere.Path().c_str(), p.c_str()), 0); }},
        {"a dangling symlink",
         [&](const std::string& p) { ASSERT_EQ(::symlink((elsewhere / "missing").c_str(), p.c_str()), 0); }},
        {"a symlink to a stale socket",
         [&](const std::string& p) {
             MakeStaleSocket(elsewhere / "stale");
             ASSERT_EQ(::symlink((elsewhere / "stale").c_str(), p.c_str()), 0);
         }},
        {"a regular file", [&](const std::string& p) { Norvale::Test::WriteFile(p, "mine"); }},
    };
    for (const auto& c : cases)
    {
        c.plant(SocketPath());
        struct stat planted
        {};
        ASSERT_EQ(::lstat(SocketPath().c_str(), &planted), 0) << c.name;
        {
            ServiceHost host(SocketPath(), ServiceHost::Callbacks());
            std::string error;
            EXPECT_FALSE(host.Start(error, 0666)) << c.name;
            EXPECT_NE(error.find("is not a socket"), std::string::npos) << c.name << ": " << error;
        }
        struct stat after
        {};
        ASSERT_EQ(::lstat(SocketPath().c_str(), &after), 0) << c.name;
        EXPECT_EQ(after.st_ino, planted.st_ino) << c.name << ": left in place";
        EXPECT_EQ(after.st_mode, planted.st_mode) << c.name;
        EXPECT_EQ(ModeOf(target) & 07777, 0640u) << c.name << ": the link's target keeps its mode";
        EXPECT_EQ(Norvale::Test::ReadFile(target), "keep") << c.name;
        EXPECT_EQ(ModeOf(elsewhere.Path().string()) & 07777, 0700u) << c.name;
        EXPECT_EQ(Listing(mDir.Path().string()), std::vector<std::string>({"service"})) << c.name;
        // Cleans up after each case so the next one can plant at the same path. The stale socket
        // is unlinked after every case, and the error is ignored where it was never made.
        ASSERT_EQ(::unlink(SocketPath().c_str()), 0);
        ::unlink((elsewhere / "stale").c_str());
    }
}

// The first service replaces the stale socket and creates its own with the requested 0600. A
// second host on the same path must fail with "already listening", create nothing more, and leave
// the first one answering.
TEST_F(ServiceHostTest, AStaleSocketIsReplacedAndALiveServiceIsNot)
{
    MakeStaleSocket(SocketPath());
    TestService first(SocketPath());
    ASSERT_TRUE(first.Start(0600));
    EXPECT_EQ(ModeOf(SocketPath()) & 07777, 0600u);
    EXPECT_TRUE(ProbeService(SocketPath(), false, std::chrono::seconds(10)));

    ServiceHost second(SocketPath(), ServiceHost::Callbacks());
    std::string error;
    EXPECT_FALSE(second.Start(error));
    EXPECT_NE(error.find("already listening"), std::string::npos) << error;
    EXPECT_EQ(Listing(mDir.Path().string()), std::vector<std::string>({"service"}));
    EXPECT_TRUE(ProbeService(SocketPath(), false, std::chrono::seconds(10))) << "the first still answers";
}

// Start must refuse to create its socket in a folder that others could write to, and must create
// nothing there. The cases cover group-writable, world-writable (even with the sticky bit) and
// owned by another user.
TEST_F(ServiceHostTest, AFolderOthersCouldWriteIsRefused)
{
    struct Case
    {
        const char* name;
        mode_t mode;
        bool otherOwner;
    };
    const Case cases[] = {
        {"writable by its group", 0770, false},
        {"writable by everyone", 0777, false},
        {"writable by everyone, sticky", 01777, false},
        {"owned by another user", 0755, true},
    };
    uid_t nobody = 0;
    gid_t nobodyGroup = 0;
    // Giving the folder to "nobody" needs root and an existing nobody user; without both, only the
    // mode cases run.
    const bool canChown = ::geteuid() == 0 && Norvale::Test::NobodyIds(nobody, nobodyGroup);
    for (const auto& c : cases)
    {
        if (c.otherOwner && !canChown)
        {
            continue; // only root can give a folder away
        }
        const std::string folder = mDir / "folder";
        // Created with 0700 and then changed with chmod, because mkdir's mode is filtered by the
        // umask while chmod sets the bits exactly.
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        if (c.otherOwner)
            Norvale::Test::Chown(folder, nobody, nobodyGroup);
        ServiceHost host(folder + "/service", ServiceHost::Callbacks());
        std::string error;
        EXPECT_FALSE(host.Start(error)) << c.name;
        EXPECT_TRUE(Listing(folder).empty()) << c.name;
        ASSERT_EQ(::rmdir(folder.c_str()), 0);
    }
}
