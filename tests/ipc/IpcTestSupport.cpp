/*
 * Implements the IPC test fixtures. TestService wraps a ServiceHost whose callbacks record
 * requests and count connections under one mutex, then wake a condition variable that the Wait*
 * helpers block on. RawClient writes bytes straight to the socket and decodes replies through its
 * own Wire::Reader, while WireBytes builds little-endian frames by hand. UserProcess forks and
 * execs a child, optionally as another user, keeps pipes to its standard input and output, and
 * reaps it with pidfd-based waits.
 */
#include "tests/ipc/IpcTestSupport.h"

#include "platform/ipc/linux/Socket.h"
#include "tests/support/TempDir.h"

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

namespace Norvale {
namespace Test {

namespace IPC = Platform::IPC;

TestService::TestService(std::string socketPath, Mode mode) : mHost(std::move(socketPath), MakeCallbacks()), mMode(mode)
{
}

TestService::~TestService()
{
    // Members are destroyed in reverse order, so mMutex and mRecords go before mHost; stopping the
    // host first keeps its callbacks from touching them afterwards.
    Stop();
}

bool TestService::Start(mode_t socketMode)
{
    std::string error;
    // The host's error text is dropped; callers only see success or failure.
    return mHost.Start(error, socketMode);
}

// The callbacks run only after Start, once every member is in place.
Platform::IPC::ServiceHost::Callbacks TestService::MakeCallbacks()
{
    IPC::ServiceHost::Callbacks callbacks;
    callbacks.request = [this](IPC::ServiceHost& host, const IPC::ServiceHost::Request& request) {
        Mode mode;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // The record keeps a copy of the whole message, descriptors included, until
            // ClearRecords.
            mRecords.push_back(Record{request.connection, request.message, request.expectsReply});
            // The mode is copied under the lock so the switch below can reply without holding
            // mMutex, even if SetMode runs at the same time.
            mode = mMode;
            if (mode == Mode::kHold && request.expectsReply)
            {
                mHeld.push_back(request);
            }
        }
        // Notified after unlocking; waiters re-check their own condition, so one notify serves
        // every Wait* helper.
        mChanged.notify_all();
        // One-way messages are recorded but never answered or held, whatever the mode.
        if (!request.expectsReply)
        {
            return;
        }
        IPC::Dictionary reply;
        std::string text;
        switch (mode)
        {
        case Mode::kEcho:
            request.message.GetData("message", text);
            // A request "hi" is answered with "re:hi".
            text = "re:" + text;
            reply.SetData("message", text.data(), text.size());
            host.Reply(request, reply);
            break;
        case Mode::kNoMessage:
            reply.SetData("other", "x", 1);
            host.Reply(request, reply);
            break;
        case Mode::kStringMessage:
            // Stored as a string, not as data, so a reader of the data entry "message" finds none.
            reply.SetString("message", "text");
            host.Reply(request, reply);
            break;
        case Mode::kDrop:
            host.Disconnect(request.connection);
            break;
        case Mode::kSilent:
        // A kHold request was already queued in mHeld above and is answered by Release.
        case Mode::kHold:
            break;
        }
    };
    callbacks.connected = [this](uint64_t, const IPC::PeerCredentials&) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            ++mConnections;
        }
        mChanged.notify_all();
    };
    callbacks.disconnected = [this](uint64_t) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            ++mDisconnections;
        }
        mChanged.notify_all();
    };
    return callbacks;
}

void TestService::Stop()
{
    mHost.Stop();
}

void TestService::SetMode(Mode mode)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mMode = mode;
}

bool TestService::Release(const std::string& answer)
{
    std::vector<IPC::ServiceHost::Request> held;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Swapping empties mHeld under the lock, so replies go out without holding mMutex and any
        // request held meanwhile waits for the next Release.
        held.swap(mHeld);
    }
    IPC::Dictionary reply;
    reply.SetData("message", answer.data(), answer.size());
    bool all = true;
    for (const auto& request : held)
    {
        // Reply comes before `&& all` so every held request gets its reply even after an earlier
        // one failed.
        all = mHost.Reply(request, reply) && all;
    }
    return all;
}

std::size_t TestService::Held() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mHeld.size();
}

bool TestService::WaitForHeld(std::size_t count, std::chrono::milliseconds bound)
{
    // wait_for evaluates the predicate with mMutex locked, as do the other Wait* helpers.
    return WaitUntil([&] { return mHeld.size() >= count; }, bound);
}

void TestService::ClearRecords()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mRecords.clear();
}

void TestService::NotifyTermination()
{
    mHost.NotifyTermination();
}

std::vector<TestService::Record> TestService::Records() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mRecords;
}

std::size_t TestService::Connections() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mConnections;
}

std::size_t TestService::Disconnections() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mDisconnections;
}

bool TestService::WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound)
{
    std::unique_lock<std::mutex> lock(mMutex);
    // The predicate is checked before any wait, so a condition already met returns true at once;
    // on time-out the predicate's last value is returned.
    return mChanged.wait_for(lock, bound, condition);
}

bool TestService::WaitForRecords(std::size_t count, std::chrono::milliseconds bound)
{
    return WaitUntil([&] { return mRecords.size() >= count; }, bound);
}

bool TestService::WaitForConnections(std::size_t count, std::chrono::milliseconds bound)
{
    return WaitUntil([&] { return mConnections >= count; }, bound);
}

bool TestService::WaitForDisconnections(std::size_t count, std::chrono::milliseconds bound)
{
    return WaitUntil([&] { return mDisconnections >= count; }, bound);
}

// Connect may yield a negative descriptor; Connected and the Send overloads check for it.
RawClient::RawClient(const std::string& socketPath) : mFd(IPC::Socket::Connect(socketPath)) {}

RawClient::~RawClient()
{
    Close();
}

void RawClient::Close()
{
    IPC::Socket::CloseFd(mFd);
}

bool RawClient::Send(const std::string& bytes, const std::vector<int>& descriptors)
{
    // Only a send that takes the whole string in one call counts; a partial send returns false.
    return mFd >= 0 &&
           IPC::Socket::SendSome(mFd, bytes.data(), bytes.size(), descriptors) == static_cast<ssize_t>(bytes.size());
}

bool RawClient::Send(const IPC::Wire::Outgoing& frame)
{
    return mFd >= 0 && IPC::Socket::WriteAll(mFd, frame, 10000);
}

bool RawClient::ReadFrame(IPC::Wire::Frame& frame, int timeoutMs)
{
    // The deadline is fixed once, so every poll in the loop shares one time budget.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        // Bytes already buffered are decoded first, so a second frame that arrived with an earlier
        // read is returned without polling.
        auto result = mReader.Next(frame);
        if (result == IPC::Wire::DecodeResult::kFrame)
            return true;
        if (result == IPC::Wire::DecodeResult::kMalformed || mClosed || mFd < 0)
            return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{mFd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        // On EINTR the loop retries and recomputes the remaining time from the deadline.
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        // Any result other than kOpen marks the connection closed; the loop still decodes what was
        // read before the close.
        mClosed = IPC::Socket::ReadAvailable(mFd, mReader) != IPC::Socket::ReadResult::kOpen;
    }
}

bool RawClient::WaitClosed(int timeoutMs)
{
    IPC::Wire::Frame frame;
    // Each call gets the full timeout again, so the timeout applies per frame rather than in
    // total.
    while (ReadFrame(frame, timeoutMs))
    {
    }
    // False when reading stopped on a time-out or a malformed frame instead of a close.
    return mClosed;
}

namespace WireBytes {

// Little-endian: 0x01020304 becomes the bytes 04 03 02 01.
std::string U32(uint32_t value)
{
    std::string s;
    for (int i = 0; i < 4; ++i)
        s.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    return s;
}

// Body is the kind byte, 8 zero bytes, the count and the entries, prefixed by its own length;
// Frame(1, "", 0) has a 13-byte body (1+8+4), so 17 bytes in all. The count is taken as given, not
// from the entries.
std::string Frame(uint8_t kind, const std::string& entries, uint32_t count)
{
    std::string body(1, static_cast<char>(kind));
    body += std::string(8, '\0');
    body += U32(count);
    body += entries;
    return U32(static_cast<uint32_t>(body.size())) + body;
}

// Type byte, key length, key, value length, value: Entry(1, "k", "v") is 1+4+1+4+1 = 11 bytes.
std::string Entry(uint8_t type, const std::string& key, const std::string& value)
{
    return std::string(1, static_cast<char>(type)) + U32(static_cast<uint32_t>(key.size())) + key +
           U32(static_cast<uint32_t>(value.size())) + value;
}

std::string DescriptorEntry(const std::string& key, uint32_t index)
{
    return Entry(3, key, U32(index));
}

} // namespace WireBytes

std::size_t OpenDescriptorCount()
{
    std::size_t count = 0;
    for (const auto& entry : boost::filesystem::directory_iterator("/proc/self/fd"))
    {
        (void)entry;
        ++count;
    }
    return count; // includes the iterator's own, the same on every call
}

int OpenFileWith(const std::string& path, const std::string& content)
{
    WriteFile(path, content);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        throw std::runtime_error("cannot open " + path);
    }
    return fd;
}

std::string ContentOf(int fd)
{
    char buffer[65536];
    // pread at offset 0 leaves the file offset unchanged; a single read of at most 65536 bytes, so
    // longer content is cut off.
    const ssize_t n = ::pread(fd, buffer, sizeof(buffer), 0);
    return n < 0 ? std::string("<unreadable>") : std::string(buffer, static_cast<std::size_t>(n));
}

CountingFactory::CountingFactory() : mCount(std::make_shared<std::atomic<std::size_t>>(0))
{
    auto count = mCount;
    // The lambda holds its own shared_ptr to the counter, so the counter lives as long as the
    // installed factory.
    mScope = std::make_unique<IPC::ScopedConnectionFactory>([count](const std::string& name, bool privileged) {
        ++*count;
        return IPC::CreatePlatformConnection(name, privileged);
    });
}

UserProcess::UserProcess(const std::vector<std::string>& argv, uid_t uid, gid_t gid, bool switchUser,
                         const std::string& stderrFile)
{
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    // execv needs a null-terminated array, and takes args[0] as the program path without searching
    // PATH.
    args.push_back(nullptr);
    int out[2];
    int in[2];
    // O_CLOEXEC keeps the pipe ends from reaching the exec'd program; the copies dup2 places on 0
    // and 1 lack the flag and survive.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0)
    {
        throw std::runtime_error("pipe failed");
    }
    // Opened before fork so the child only duplicates it; -1 leaves the child's standard error as
    // inherited.
    int err = stderrFile.empty() ? -1 : ::open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t parent = ::getpid();
    mPid = ::fork();
    if (mPid < 0)
    {
        throw std::runtime_error("fork failed");
    }
    if (mPid == 0)
    {
        // Only async-signal-safe calls until exec.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, the child has already been reparented and
        // would never get SIGTERM, so it exits with 126.
        if (::getppid() != parent)
            ::_exit(126);
        ::dup2(out[1], 1);
        ::dup2(in[0], 0);
        if (err >= 0)
            ::dup2(err, 2);
        if (switchUser)
        {
            // Groups and gid are changed before uid, since after setuid drops root the other two
            // calls would be refused; 125 marks that failure and 127 a failed exec.
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
                ::_exit(125);
        }
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    if (err >= 0)
        ::close(err);
    // The parent keeps the read end of the child's output and the write end of its input.
    mStdout = out[0];
    mStdin = in[1];
}

UserProcess::~UserProcess()
{
    // Stopping first reaps the child before its pipes are closed.
    Stop();
    if (mStdout >= 0)
        ::close(mStdout);
    CloseInput();
}

void UserProcess::CloseInput()
{
    if (mStdin >= 0)
    {
        ::close(mStdin);
        mStdin = -1;
    }
}

bool UserProcess::ReadLine(std::string& line, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        // A complete line already buffered is returned without reading; a partial line stays in
        // mPending for the next call.
        const std::size_t eol = mPending.find('\n');
        if (eol != std::string::npos)
        {
            line = mPending.substr(0, eol);
            mPending.erase(0, eol + 1);
            return true;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 || mStdout < 0)
            return false;
        pollfd p{mStdout, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        char buffer[512];
        const ssize_t n = ::read(mStdout, buffer, sizeof buffer);
        // End of file or a read error returns false, leaving any partial line buffered.
        if (n <= 0)
            return false;
        mPending.append(buffer, static_cast<std::size_t>(n));
    }
}

namespace {

// Waits at most timeoutMs for `pid` to end through a pidfd, which becomes readable when the
// process ends (no polling of its state): 1 ended, 0 not seen ending, -1 no pidfd (errno says why).
int AwaitEnd(pid_t pid, int timeoutMs)
{
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0)
        return -1;
    pollfd p{pidfd, POLLIN, 0};
    int r;
    do
    {
        r = ::poll(&p, 1, timeoutMs);
    } while (r < 0 && errno == EINTR);
    ::close(pidfd);
    // A time-out (0) and a poll error other than EINTR both report 0.
    return r > 0 ? 1 : 0;
}

} // namespace

int UserProcess::Wait(int timeoutMs)
{
    // After reaping, the stored status is returned on every later call.
    if (mPid <= 0)
        return mStatus;
    const int ended = AwaitEnd(mPid, timeoutMs);
    if (ended == 0)
        return -1;
    int status = 0;
    // With ended 1 the blocking waitpid returns at once; with -1 (no pidfd) a single WNOHANG check
    // decides.
    if (::waitpid(mPid, &status, ended == 1 ? 0 : WNOHANG) == mPid)
    {
        mStatus = status;
        mPid = -1;
        return status;
    }
    return -1;
}

void UserProcess::Stop()
{
    if (mPid <= 0)
        return;
    ::kill(mPid, SIGTERM);
    // SIGTERM gets a 10-second grace period; a child still alive then is killed and reaped with a
    // blocking waitpid.
    if (Wait(10000) == -1 && mPid > 0)
    {
        ::kill(mPid, SIGKILL);
        int status = 0;
        ::waitpid(mPid, &status, 0);
        mStatus = status;
        mPid = -1;
    }
}

bool WaitForExit(pid_t pid, int timeoutMs)
{
    const int ended = AwaitEnd(pid, timeoutMs);
    // Without a pidfd, ESRCH means no such process exists any more, which counts as ended.
    return ended < 0 ? errno == ESRCH : ended == 1;
}

bool NobodyIds(uid_t& uid, gid_t& gid)
{
    struct passwd* entry = ::getpwnam("nobody");
    if (!entry)
        return false;
    // The fields are copied at once, because getpwnam's result is static storage that later
    // lookups may overwrite.
    uid = entry->pw_uid;
    gid = entry->pw_gid;
    return true;
}

void CopyExecutable(const std::string& from, const std::string& to)
{
    // Overwriting lets a later run replace a copy left behind earlier.
    boost::filesystem::copy_file(from, to, boost::filesystem::copy_options::overwrite_existing);
    if (::chmod(to.c_str(), 0755) != 0)
    {
        throw std::runtime_error("chmod failed: " + to);
    }
}

void Chown(const std::string& path, uid_t uid, gid_t gid)
{
    if (::chown(path.c_str(), uid, gid) != 0)
    {
        throw std::runtime_error("chown failed: " + path);
    }
}

} // namespace Test
} // namespace Norvale
