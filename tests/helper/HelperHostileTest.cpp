// The real helper against a hostile local user speaking its socket framing directly: a peer that
// does not read, more requests than it may have, descriptors run out, files too large for staging,
// a stalled file, a helper killed during a copy, and program words that probe root-only folders.
// A stalled file is a file of a squashfuse mount whose daemon is stopped (SIGSTOP): reading it
// waits until the daemon goes on, as a user's own FUSE file system can make it wait.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <grp.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "interprocess/src/IPCCommon.h"
#include "platform/ipc/linux/Socket.h"
#include "platform/ipc/linux/UnixService.h"
#include "platform/ipc/linux/Wire.h"
#include "tests/helper/HelperTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"
#include "tests/trust/PackageBuilder.h"
#include "tools/trust/Signing.h"

namespace IPC = Norvale::Platform::IPC;
namespace Wire = Norvale::Platform::IPC::Wire;
namespace Trust = Norvale::Trust;
namespace fs = boost::filesystem;
using Norvale::Test::PackageMember;
using Norvale::Test::ReadFile;
using Norvale::Test::TempDir;
using Norvale::Test::WaitFor;
using Norvale::Test::WriteFile;

namespace {

const char* const kLabel = "com.Norvale.UpdaterHelper";
constexpr uid_t kNobody = 65534;

bool IsRoot()
{
    return ::geteuid() == 0;
}

// Ends a forked child at once. Not _exit: a sanitizer's runtime hooks that too, and would judge
// the parent's threads, copied by the fork but never joined here, as the child's leaks.
[[noreturn]] void LeaveChild(int code)
{
    ::syscall(SYS_exit_group, code);
    ::abort();
}

// A sanitizer's shadow memory is part of the helper's resident size: a bound on it means nothing there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryIsMeasurable = false;
#else
constexpr bool kMemoryIsMeasurable = true;
#endif

// Runs `body` in a child process, as `uid` when this process is root, and returns its exit code
// (-1 when it did not exit).
int AsUser(uid_t uid, const std::function<int()>& body)
{
    const pid_t child = ::fork();
    if (child == 0)
    {
        if (IsRoot() && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0))
            LeaveChild(90);
        LeaveChild(body());
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR)
    {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A line of /proc/PID/status, as a number ("VmHWM" in kB).
long StatusValue(pid_t pid, const std::string& key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
    {
        if (line.compare(0, key.size() + 1, key + ":") == 0)
            return std::stol(line.substr(key.size() + 1));
    }
    return -1;
}

std::size_t DescriptorCount(pid_t pid)
{
    const fs::path folder = "/proc/" + std::to_string(pid) + "/fd";
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// User plus system CPU time of a process, in clock ticks.
long CpuTicks(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
    {
        if (i == 14)
            utime = std::stol(field);
        if (i == 15)
            stime = std::stol(field);
    }
    return utime + stime;
}

// Whether a process still runs (a zombie has ended).
bool Alive(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return !text.empty() && text.substr(text.rfind(')') + 2, 1) != "Z";
}

std::vector<pid_t> Children(pid_t pid)
{
    std::vector<pid_t> children;
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    boost::system::error_code ignored;
    for (fs::directory_iterator it(tasks, ignored), end; it != end; it.increment(ignored))
    {
        std::ifstream in((it->path() / "children").string());
        pid_t child;
        while (in >> child)
            children.push_back(child);
    }
    return children;
}

// A connection speaking the wire directly.
class RawClient
{
public:
    explicit RawClient(const std::string& socket) : mFd(IPC::Socket::Connect(socket)) {}
    ~RawClient()
    {
        if (mFd >= 0)
            ::close(mFd);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    int Fd() const { return mFd; }

    bool Request(uint64_t id, const std::string& text, int package = -1, int signature = -1,
                 const std::string& padding = std::string())
    {
        IPC::Dictionary message;
        message.SetData(Norvale::IPC::kPropertyMessage, text.data(), text.size());
        if (package >= 0)
            message.SetFileDescriptor(Norvale::IPC::kPropertyPackage, package);
        if (signature >= 0)
            message.SetFileDescriptor(Norvale::IPC::kPropertySignature, signature);
        if (!padding.empty())
            message.SetData("padding", padding.data(), padding.size());
        Wire::Outgoing frame;
        return Wire::Encode(Wire::Kind::kRequest, id, message, frame) && IPC::Socket::WriteAll(mFd, frame, 30000);
    }

    // The next reply's text, or "" when none came within the bound.
    std::string Answer(std::chrono::milliseconds bound)
    {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;)
        {
            Wire::Frame frame;
            if (mReader.Next(frame) == Wire::DecodeResult::kFrame)
            {
                std::string text;
                frame.message.GetData(Norvale::IPC::kPropertyMessage, text);
                if (frame.kind == Wire::Kind::kReply)
                    return text;
                continue;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd watch{mFd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&watch, 1, static_cast<int>(left.count())) <= 0)
                return std::string();
            if (IPC::Socket::ReadAvailable(mFd, mReader) != IPC::Socket::ReadResult::kOpen && mReader.Buffered() == 0)
                return std::string();
        }
    }

private:
    int mFd;
    Wire::Reader mReader;
};

// A file whose reads wait until Release: see the top of this file. Root only (FUSE mounts).
class StalledFile
{
public:
    explicit StalledFile(const TempDir& dir) : mMount(dir / "stalled-mount")
    {
        fs::create_directories(dir.Path() / "stalled-src");
        fs::create_directories(mMount);
        WriteFile(dir.Path() / "stalled-src" / "package.pkg", std::string(1 << 20, 'p'));
        WriteFile(dir.Path() / "stalled-src" / "other", "o");
        const std::string image = dir / "stalled.img";
        if (Norvale::Test::RunProgram(
                {"/usr/bin/mksquashfs", (dir.Path() / "stalled-src").string(), image, "-quiet", "-no-progress"},
                dir / "mksquashfs.log") != 0)
            return;
        mDaemon = std::make_unique<Norvale::Test::ChildProcess>(
            std::vector<std::string>{"/usr/bin/squashfuse", "-f", "-o", "attr_timeout=86400", image, mMount}, "",
            dir / "squashfuse.log");
        if (!WaitFor([&] { return fs::exists(mMount + "/package.pkg"); }, std::chrono::seconds(10)))
            return;
        // A first close tells the kernel the daemon has no flush, so closing the stalled file later
        // (the test's copies of it, the helper's) does not wait for the stopped daemon; attributes
        // stay cached, so only reading the file waits.
        ::close(::open((mMount + "/other").c_str(), O_RDONLY | O_CLOEXEC));
        mFd = ::open((mMount + "/package.pkg").c_str(), O_RDONLY | O_CLOEXEC);
        if (mFd >= 0)
            ::kill(mDaemon->Pid(), SIGSTOP);
    }
    ~StalledFile()
    {
        Release();
        if (mFd >= 0)
            ::close(mFd);
        Norvale::Test::RunProgram({"/usr/bin/fusermount3", "-u", "-z", mMount}, "/dev/null", 10000);
        mDaemon.reset();
    }
    StalledFile(const StalledFile&) = delete;
    StalledFile& operator=(const StalledFile&) = delete;
    int Fd() const { return mFd; }
    void Release()
    {
        if (mDaemon)
            ::kill(mDaemon->Pid(), SIGCONT);
    }

private:
    std::string mMount;
    std::unique_ptr<Norvale::Test::ChildProcess> mDaemon;
    int mFd = -1;
};

class HelperHostile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(::chmod(mDir.Path().c_str(), 0755), 0);
        std::string error;
        ASSERT_TRUE(Trust::GenerateKeyPair(mDir / "publisher.key", mDir / "publisher.pub", error)) << error;
        fs::create_directories(mDir.Path() / "target");
        fs::create_directories(mDir.Path() / "run");
        fs::create_directories(mDir.Path() / "packages");
        StartHelper();
    }

    void StartHelper(const std::string& extraConfig = "")
    {
        WriteFile(mDir / "helper.conf", "target = " + (mDir / "target") +
                                            "\npublic-key-file = " + (mDir / "publisher.pub") +
                                            "\nstate-dir = " + (mDir / "state") + "\n" + extraConfig);
        std::string why;
        mHelper = Norvale::Test::StartHelperOn(UPDATER_HELPER_PATH, mDir.Path(), {}, why);
        ASSERT_TRUE(mHelper) << why;
    }

    std::string Socket() const { return (mDir.Path() / "run" / kLabel).string(); }
    std::string Installer() const { return fs::canonical(NORVALE_PKGINSTALLER_TOOL).string(); }
    std::string Staging() const { return (mDir.Path() / "state" / "staging").string(); }
    std::string HelperLog() const { return ReadFile(mDir / "helper.log"); }
    // A signature file that staging takes at once (it does not verify), open.
    int SmallSignature()
    {
        WriteFile(mDir / "small.sig", "AAAA\n");
        return ::open((mDir / "small.sig").c_str(), O_RDONLY | O_CLOEXEC);
    }
    std::string Request(const std::string& package) const
    {
        return "run " + Installer() + " -verboseR -target " + (mDir / "target") + " -pkg " + package;
    }

    // A signed package that installs, with its signature beside it.
    std::string SignedPackage(const std::string& name)
    {
        std::string file = mDir / ("packages/" + name);
        Norvale::Test::WritePackage(
            file, {PackageMember::Manifest("SAMPLE", "5.0.0"), PackageMember::File("opt/norvale/VERSION", "5.0.0\n")});
        Norvale::Test::SignWith(mDir / "publisher.key", file);
        return file;
    }

    // Whether a ping of another user (nobody, when this process is root) is answered within `bound`.
    bool OtherUserPing(std::chrono::milliseconds bound)
    {
        const std::string socket = Socket();
        return AsUser(kNobody, [&] { return IPC::ProbeService(socket, false, bound) ? 0 : 1; }) == 0;
    }

    TempDir mDir{"norvale-helper-hostile"};
    std::unique_ptr<Norvale::Test::ChildProcess> mHelper;
};

// A peer that does not read what it is sent: the service thread goes on serving everyone else, and
// the peer is dropped once its output is full.
TEST_F(HelperHostile, APeerThatDoesNotReadHoldsNoOneElse)
{
    struct Case
    {
        const char* what;
        std::function<void(int fd)> misbehave; // runs until the helper drops the peer or the bound
        bool dropped;
    };
    const std::string request = Request(mDir / "packages/none.pkg");
    const std::vector<Case> cases{
        {"a ping flood never read",
         [](int fd) {
             const std::string ping = Wire::Encode(Wire::Kind::kPing, 7, IPC::Dictionary());
             std::string burst;
             for (int i = 0; i < 4096; ++i)
                 burst += ping;
             const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
             while (std::chrono::steady_clock::now() < end && IPC::Socket::WriteAll(fd, burst, 1000))
             {
             }
         },
         true},
        {"requests whose replies cannot be written (the reading side shut)",
         [&request](int fd) {
             ::shutdown(fd, SHUT_RD);
             IPC::Dictionary message;
             message.SetData(Norvale::IPC::kPropertyMessage, request.data(), request.size());
             for (uint64_t id = 1; id <= 64; ++id)
                 IPC::Socket::WriteAll(fd, Wire::Encode(Wire::Kind::kRequest, id, message), 1000);
         },
         false},
    };
    for (const auto& c : cases)
    {
        RawClient attacker(Socket());
        ASSERT_GE(attacker.Fd(), 0) << c.what;
        std::atomic<bool> done{false};
        std::thread misbehaving([&] {
            c.misbehave(attacker.Fd());
            done = true;
        });
        // While it misbehaves (or just after, if the helper dropped it first).
        EXPECT_TRUE(OtherUserPing(std::chrono::seconds(1))) << c.what << "\n" << HelperLog();
        misbehaving.join();
        if (c.dropped)
        {
            // Dropped: once what is buffered is read, the stream ends or breaks.
            char buffer[65536];
            bool ended = false;
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!ended && std::chrono::steady_clock::now() < end)
            {
                pollfd watch{attacker.Fd(), POLLIN, 0};
                ::poll(&watch, 1, 1000);
                const ssize_t n = ::recv(attacker.Fd(), buffer, sizeof(buffer), MSG_DONTWAIT);
                ended = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
            }
            EXPECT_TRUE(ended) << c.what << ": the peer was not dropped";
        }
        EXPECT_TRUE(mHelper->Running()) << c.what;
        EXPECT_TRUE(OtherUserPing(std::chrono::seconds(1))) << c.what << ": afterwards";
    }
}

// One request under way per connection and two per user: more are refused at once, and however
// much a user sends, the helper's memory and descriptors stay where they were.
TEST_F(HelperHostile, RequestsBeyondTheLimitsAreRefusedBusy)
{
    if (!IsRoot())
        GTEST_SKIP() << "a stalled file needs a FUSE mount (root)";
    StalledFile stalled(mDir);
    ASSERT_GE(stalled.Fd(), 0);
    const pid_t helper = mHelper->Pid();
    const long peakBefore = StatusValue(helper, "VmHWM");
    const std::size_t descriptorsBefore = DescriptorCount(helper);
    const std::string request = Request(mDir / "packages/stalled.pkg");

    const int signature = SmallSignature();
    RawClient first(Socket());
    ASSERT_TRUE(first.Request(1, request, stalled.Fd(), signature));
    // 60 requests of 15 MiB behind the stalled one, read as they come.
    const std::string padding(15u << 20, 'x');
    std::thread sender([&] {
        for (uint64_t id = 2; id < 62; ++id)
            first.Request(id, request, -1, -1, padding);
    });
    int busy = 0;
    for (int i = 0; i < 60; ++i)
        busy += first.Answer(std::chrono::seconds(30)) == "refused: busy" ? 1 : 0;
    sender.join();
    EXPECT_EQ(busy, 60) << HelperLog();

    RawClient second(Socket());
    ASSERT_TRUE(second.Request(1, request, stalled.Fd(), signature));
    RawClient third(Socket());
    ASSERT_TRUE(third.Request(1, request, stalled.Fd(), signature));
    EXPECT_EQ(third.Answer(std::chrono::seconds(10)), "refused: busy") << "a third request of the same user";
    EXPECT_EQ(second.Answer(std::chrono::milliseconds(200)), "") << "the second one waits for its turn";

    const long peakAfter = StatusValue(helper, "VmHWM");
    if (kMemoryIsMeasurable)
    {
        EXPECT_LT(peakAfter - peakBefore, 160L * 1024) << "kB of peak memory added: " << peakAfter - peakBefore;
    }
    EXPECT_LE(DescriptorCount(helper), descriptorsBefore + 12);
    EXPECT_TRUE(OtherUserPing(std::chrono::seconds(1)));

    stalled.Release();
    // Served in turn once the file can be read, and refused for what it is.
    EXPECT_EQ(first.Answer(std::chrono::seconds(30)).rfind("refused: signature", 0), 0u) << HelperLog();
    EXPECT_EQ(second.Answer(std::chrono::seconds(30)).rfind("refused: signature", 0), 0u) << HelperLog();
    ::close(signature);
}

// With no descriptor left, the connections waiting to be accepted do not make the service spin, and
// once descriptors are free again they are served.
TEST_F(HelperHostile, OutOfDescriptorsAcceptingRests)
{
#if defined(__SANITIZE_ADDRESS__)
    // That build also checks vptrs, and the check proves memory readable by writing it into a pipe:
    // with no descriptor left, pipe2 fails with EMFILE, the check reports a live object's vptr as
    // invalid and, with recovery off, aborts the helper. The plain and thread builds run it.
    GTEST_SKIP() << "the undefined-behaviour runtime needs descriptors of its own at the limit";
#endif
    const pid_t helper = mHelper->Pid();
    const rlim_t room = DescriptorCount(helper) + 2;
    const rlimit tight{room, room};
    ASSERT_EQ(::prlimit(helper, RLIMIT_NOFILE, &tight, nullptr), 0);
    std::vector<int> held;
    for (int i = 0; i < 4; ++i)
    {
        held.push_back(IPC::Socket::Connect(Socket()));
        ASSERT_GE(held.back(), 0);
    }
    ASSERT_TRUE(WaitFor([&] { return DescriptorCount(helper) >= room; }, std::chrono::seconds(10)));
    const long before = CpuTicks(helper);
    // An observation over a fixed time, not a wait for a condition: a spinning loop shows as ticks.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long spent = CpuTicks(helper) - before;
    EXPECT_LT(spent, ::sysconf(_SC_CLK_TCK) / 5) << "CPU ticks over 2 s with the descriptors used up";
    for (int fd : held)
        ::close(fd);
    EXPECT_TRUE(WaitFor([&] { return IPC::ProbeService(Socket(), false, std::chrono::milliseconds(500)); },
                        std::chrono::seconds(10)))
        << "served again";
}

// Staging is bounded before a byte is written: the helper weighs the handed file first.
TEST_F(HelperHostile, StagingRefusesWhatItCannotHoldBeforeWriting)
{
    struct Case
    {
        const char* what;
        std::string config;
        off_t sparseSize; // ftruncate'd, no data
        std::size_t dataSize;
        std::string answer;
    };
    const std::vector<Case> cases{
        {"a sparse file over the limit", "max-package-size = 1M\n", off_t(8) << 30, 0,
         "refused: the package is larger than 1048576 bytes"},
        {"a file over the limit", "max-package-size = 1M\n", 0, (1u << 20) + 1,
         "refused: the package is larger than 1048576 bytes"},
        {"too little free space left", "free-space-reserve = 1000000T\n", 0, 4096,
         "refused: not enough free space to stage the package"},
    };
    for (const auto& c : cases)
    {
        mHelper.reset();
        StartHelper(c.config);
        const std::string file = mDir / "packages/big.pkg";
        WriteFile(file, std::string(c.dataSize, 'd'));
        if (c.sparseSize > 0)
        {
            ASSERT_EQ(::truncate(file.c_str(), c.sparseSize), 0);
        }
        WriteFile(file + ".sig", "AAAA\n");
        const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(::inotify_add_watch(watch, Staging().c_str(), IN_CREATE | IN_MODIFY), 0);
        const int package = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        const int signature = ::open((file + ".sig").c_str(), O_RDONLY | O_CLOEXEC);
        const std::string answer = AsUser(kNobody,
                                          [&] {
                                              RawClient client(Socket());
                                              return client.Request(1, Request(file), package, signature) &&
                                                             client.Answer(std::chrono::seconds(60)) == c.answer
                                                         ? 0
                                                         : 1;
                                          }) == 0
                                       ? c.answer
                                       : "another answer";
        ::close(package);
        ::close(signature);
        EXPECT_EQ(answer, c.answer) << c.what << "\n" << HelperLog();
        char events[4096];
        EXPECT_LE(::read(watch, events, sizeof(events)), 0) << c.what << ": staging was written";
        ::close(watch);
        EXPECT_TRUE(fs::is_empty(Staging())) << c.what;
        ::unlink(file.c_str());
    }
}

// A helper killed during a copy leaves no copy process behind, and the next one starts with an
// empty staging folder.
TEST_F(HelperHostile, KilledDuringACopyLeavesNothingRunningAndARestartEmptiesStaging)
{
    if (!IsRoot())
        GTEST_SKIP() << "a stalled file needs a FUSE mount (root)";
    StalledFile stalled(mDir);
    ASSERT_GE(stalled.Fd(), 0);
    const int signature = SmallSignature();
    RawClient client(Socket());
    ASSERT_TRUE(client.Request(1, Request(mDir / "packages/stalled.pkg"), stalled.Fd(), signature));
    ::close(signature);
    const pid_t helper = mHelper->Pid();
    std::vector<pid_t> copies;
    ASSERT_TRUE(WaitFor([&] { return !(copies = Children(helper)).empty(); }, std::chrono::seconds(10))) << HelperLog();
    ASSERT_FALSE(fs::is_empty(Staging()));
    ASSERT_EQ(::kill(helper, SIGKILL), 0);
    ASSERT_TRUE(WaitFor([&] { return !mHelper->Running(); }, std::chrono::seconds(10)));
    for (const pid_t copy : copies)
        EXPECT_TRUE(WaitFor([&] { return !Alive(copy); }, std::chrono::seconds(10))) << "copy process " << copy;
    stalled.Release();

    StartHelper();
    EXPECT_TRUE(fs::is_empty(Staging())) << "what the killed helper left";
}

// One user's stalled file holds that user's copy only: another user's install goes through.
TEST_F(HelperHostile, AnotherUsersStalledFileDoesNotHoldAnInstall)
{
    if (!IsRoot())
        GTEST_SKIP() << "needs root to ask as another user and to mount a stalled file";
    StalledFile stalled(mDir);
    ASSERT_GE(stalled.Fd(), 0);
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const std::string stalledRequest = Request(mDir / "packages/stalled.pkg");
    const std::string socket = Socket();
    const int signature = SmallSignature();
    std::thread staller([&] {
        AsUser(kNobody, [&] {
            RawClient client(socket);
            const bool sent = client.Request(1, stalledRequest, stalled.Fd(), signature);
            char byte = sent ? 'S' : 'F';
            ssize_t ignored = ::write(ready[1], &byte, 1);
            ignored = ::read(release[0], &byte, 1); // stays connected until the test is done
            (void)ignored;
            return 0;
        });
    });
    // However the test ends, the staller is let go and joined.
    struct Release
    {
        ~Release()
        {
            ssize_t ignored = ::write(fd, "x", 1);
            (void)ignored;
            thread.join();
            for (int each : pipes)
                ::close(each);
        }
        int fd;
        std::thread& thread;
        std::vector<int> pipes;
    } releaseOnExit{release[1], staller, {ready[0], ready[1], release[0], release[1], signature}};
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'S');
    ASSERT_TRUE(WaitFor([&] { return !Children(mHelper->Pid()).empty(); }, std::chrono::seconds(10)))
        << "the stalled copy is under way";

    const std::string package = SignedPackage("good.pkg");
    RawClient client(Socket());
    const int packageFd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
    const int signatureFd = ::open((package + ".sig").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(client.Request(1, Request(package), packageFd, signatureFd));
    EXPECT_EQ(client.Answer(std::chrono::seconds(60)), "ok") << HelperLog();
    ::close(packageFd);
    ::close(signatureFd);

    stalled.Release();
}

// The program word is compared as written: a word that goes through a folder only root can read
// gets the same answer whether the folder holds what it names or not.
TEST_F(HelperHostile, ProgramWordsTellNothingOfRootOnlyFolders)
{
    if (!IsRoot())
        GTEST_SKIP() << "needs root to ask as another user";
    const fs::path hidden = mDir.Path() / "root-only";
    fs::create_directories(hidden / "exists");
    WriteFile(hidden / "file", "x");
    ASSERT_EQ(::chmod(hidden.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(Installer().c_str(), (hidden / "link").c_str()), 0);
    // From a folder inside root-only back up to "/", then down to the installer.
    std::string up;
    for (const auto& part : hidden / "x")
        up += part == "/" ? "" : "../";
    const std::string installer = Installer().substr(1);
    const std::vector<std::string> words{
        (hidden / "exists").string() + "/" + up + installer,
        (hidden / "missing").string() + "/" + up + installer,
        (hidden / "file").string() + "/" + up + installer,
        (hidden / "link").string(),
        (hidden / "missing-link").string(),
        "/" + installer + "/.",
        "//" + installer + "/",
    };
    const std::string socket = Socket();
    const std::string tail = " -verboseR -target " + (mDir / "target") + " -pkg /nonexistent.pkg";
    for (const auto& word : words)
    {
        const int status = AsUser(kNobody, [&] {
            RawClient client(socket);
            return client.Request(1, std::string("run ").append(word).append(tail)) &&
                           client.Answer(std::chrono::seconds(20)) ==
                               (word == "//" + installer + "/"
                                    ? "refused: the package must be handed over open, not named"
                                    : "refused: program not allowed")
                       ? 0
                       : 1;
        });
        EXPECT_EQ(status, 0) << word << "\n" << HelperLog();
    }
}

} // namespace
