#pragma once

// Fixtures of the IPC tests: a recording test service on the real socket transport, a
// connection factory that counts the connection objects the client creates, and child
// processes that may run as another user.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ipc/Transport.h"
#include "platform/ipc/linux/UnixService.h"
#include "platform/ipc/linux/Wire.h"
#include "tests/support/ScopedEnv.h"

namespace Norvale {
namespace Test {

// A service that records every message and answers according to its mode.
class TestService
{
public:
    enum class Mode
    {
        kEcho,          // replies {"message": data "re:" + request}
        kSilent,        // never replies
        kNoMessage,     // replies {"other": data "x"}
        kStringMessage, // replies {"message": string "text"} (a string is not the data entry)
        kHold,          // keeps the request until Release()
        kDrop           // closes the connection instead of replying
    };

    struct Record
    {
        uint64_t connection;
        Platform::IPC::Dictionary message;
        bool expectsReply;
    };

    explicit TestService(std::string socketPath, Mode mode = Mode::kEcho);
    ~TestService();

    bool Start(mode_t socketMode = 0666);
    Platform::IPC::ServiceHost& Host() { return mHost; }
    void Stop();
    void SetMode(Mode mode);

    // Replies `answer` (data "message") to every held request; false when one could not be sent.
    bool Release(const std::string& answer);
    std::size_t Held() const;
    bool WaitForHeld(std::size_t count, std::chrono::milliseconds bound = std::chrono::seconds(10));
    // Drops the recorded messages (and the descriptors they hold).
    void ClearRecords();
    void NotifyTermination();

    std::vector<Record> Records() const;
    std::size_t Connections() const;
    std::size_t Disconnections() const;
    bool WaitForRecords(std::size_t count, std::chrono::milliseconds bound = std::chrono::seconds(10));
    bool WaitForConnections(std::size_t count, std::chrono::milliseconds bound = std::chrono::seconds(10));
    bool WaitForDisconnections(std::size_t count, std::chrono::milliseconds bound = std::chrono::seconds(10));

private:
    Platform::IPC::ServiceHost::Callbacks MakeCallbacks();
    bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound);

    Platform::IPC::ServiceHost mHost;
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    Mode mMode;
    std::vector<Record> mRecords;
    std::vector<Platform::IPC::ServiceHost::Request> mHeld;
    std::size_t mConnections = 0;
    std::size_t mDisconnections = 0;
};

// A raw client of the wire, for what the IPC client never sends: pings, hand-made frames,
// descriptors that do not match their frame.
class RawClient
{
public:
    explicit RawClient(const std::string& socketPath);
    ~RawClient();
    bool Connected() const { return mFd >= 0; }
    // Sends `bytes` in one send with `descriptors` on the first byte.
    bool Send(const std::string& bytes, const std::vector<int>& descriptors = {});
    bool Send(const Platform::IPC::Wire::Outgoing& frame);
    // The next frame, waiting at most timeoutMs; false on time-out or a closed connection.
    bool ReadFrame(Platform::IPC::Wire::Frame& frame, int timeoutMs = 10000);
    // True when the service closed the connection within timeoutMs (frames before are skipped).
    bool WaitClosed(int timeoutMs = 10000);
    void Close();

private:
    int mFd = -1;
    Platform::IPC::Wire::Reader mReader;
    bool mClosed = false;
};

// Hand-built wire bytes, so that the decoder is checked against the layout and not against Encode.
namespace WireBytes {
std::string U32(uint32_t value);
// A whole frame of `kind` with id 0 and the given entries, claiming `count` of them.
std::string Frame(uint8_t kind, const std::string& entries, uint32_t count);
std::string Entry(uint8_t type, const std::string& key, const std::string& value);
// A descriptor entry naming the index-th descriptor of its frame.
std::string DescriptorEntry(const std::string& key, uint32_t index);
} // namespace WireBytes

// Open descriptors of this process (entries of /proc/self/fd).
std::size_t OpenDescriptorCount();
// A file opened read-only, holding `content`.
int OpenFileWith(const std::string& path, const std::string& content);
// Everything `fd` holds from offset 0 (without moving its offset), up to 64 KiB.
std::string ContentOf(int fd);

// Installs a factory that makes real platform connections and counts them.
class CountingFactory
{
public:
    CountingFactory();
    std::size_t Count() const { return mCount->load(); }

private:
    std::shared_ptr<std::atomic<std::size_t>> mCount;
    std::unique_ptr<Platform::IPC::ScopedConnectionFactory> mScope;
};

// A child program, optionally run as another user (needs root). Standard output is captured;
// standard error goes to `stderrFile` when given. Stopped with SIGTERM and reaped on destruction.
class UserProcess
{
public:
    UserProcess(const std::vector<std::string>& argv, uid_t uid, gid_t gid, bool switchUser,
                const std::string& stderrFile = std::string());
    ~UserProcess();

    pid_t Pid() const { return mPid; }
    bool ReadLine(std::string& line, int timeoutMs);
    // Closes our end of its standard input.
    void CloseInput();
    // Waits at most timeoutMs for it to end by itself; returns its wait status, or -1.
    int Wait(int timeoutMs);
    void Stop();

private:
    pid_t mPid = -1;
    int mStdout = -1;
    int mStdin = -1;
    int mStatus = -1;
    std::string mPending;
};

// Waits at most timeoutMs for a process that is not our child to end.
bool WaitForExit(pid_t pid, int timeoutMs);

// uid and gid of "nobody" (false when there is none).
bool NobodyIds(uid_t& uid, gid_t& gid);

// Copies a program to `to`, executable by everyone (for a child that runs as another user).
void CopyExecutable(const std::string& from, const std::string& to);

// Makes `path` (a file or folder) belong to uid/gid.
void Chown(const std::string& path, uid_t uid, gid_t gid);

} // namespace Test
} // namespace Norvale
