#pragma once

// Linux side of the message transport: where services live, and the service end of a connection
// (used by the helper tool, the blessing operation and the tests).
//
// Where services live (settings read here and nowhere else):
//   privileged (system) domain: $UPDATER_IPC_SYSTEM_DIR if set, else "/run";
//   user domain: $UPDATER_IPC_USER_DIR if set, else $XDG_RUNTIME_DIR, else "/run/user/<uid>" when
//   it exists, else "/tmp/norvale-ipc-<uid>" (created 0700).
// A service is the Unix stream socket "<directory>/<service name>".

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/ipc/Transport.h"
#include "platform/ipc/linux/Wire.h"

namespace Norvale {
namespace Platform {
namespace IPC {

class UnixPeer;

std::string ServiceDirectory(bool privileged);

// "<directory>/<serviceName>", or "" when the name cannot name a socket in that directory
// (empty, ".", "..", a "/" or a zero byte, or too long for a socket address).
std::string ServiceSocketPath(const std::string& serviceName, bool privileged);
std::string SocketPathInDirectory(const std::string& directory, const std::string& serviceName);

struct PeerCredentials
{
    pid_t pid = 0;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
};

// True when a service answers at `socketPath` within `timeout`: it accepted this process as a
// peer and answered a ping. With `requireRoot`, the service must run as root. `peer` receives the
// service's credentials when known.
bool ProbeService(const std::string& socketPath, bool requireRoot, std::chrono::milliseconds timeout,
                  PeerCredentials* peer = nullptr);

// The service end: listens on a socket, accepts the peers that `accept` admits, hands their
// messages to `request` and sends replies.
//
// Threads: every callback runs on the host's own thread, one at a time, and should return soon:
// while one runs, no other connection is read and no ping is answered. Long work belongs on
// another thread, which answers later with Reply (see there).
//
// The host thread never waits on a peer. Each connection has an input bound (one largest frame)
// and an output bound (UnixPeer.h): a peer that sends past the first without completing a frame,
// or leaves so much unread that the second would be passed, is dropped with all it queued. Frames
// from any thread are queued and written by the host thread alone, without blocking. When the
// process runs out of descriptors, accepting pauses briefly rather than spinning.
class ServiceHost
{
public:
    struct Request
    {
        uint64_t connection = 0;
        PeerCredentials peer;
        // Descriptors sent with the request are entries of the message (close-on-exec, owned by
        // it and its copies): keep a copy of the request, or dup them, to use them after the
        // callback.
        Dictionary message;
        bool expectsReply = false;
        uint64_t replyId = 0;
    };

    struct Callbacks
    {
        std::function<bool(const PeerCredentials&)> accept; // null: admit every peer
        std::function<void(ServiceHost&, const Request&)> request;
        std::function<void(uint64_t connection, const PeerCredentials&)> connected;
        std::function<void(uint64_t connection)> disconnected; // admitted peers only
        std::function<void(const PeerCredentials&)> refused;
    };

    ServiceHost(std::string socketPath, Callbacks callbacks);
    ~ServiceHost();
    ServiceHost(const ServiceHost&) = delete;
    ServiceHost& operator=(const ServiceHost&) = delete;

    // Binds and starts the host thread. The socket's directory must exist, belong to this user or
    // root and be writable by no one else. A stale socket file is replaced; a live service, or
    // anything else at the path (a symlink included), is not. The socket is made with
    // `socketMode` (who may try to connect; `accept` decides) in a private folder and then moved
    // to its name, so no mode change ever goes through a link planted at the path.
    bool Start(std::string& error, mode_t socketMode = 0666);
    // Closes every connection and removes the socket file if it is still this host's. Idempotent.
    void Stop();

    // A connection that has sent no complete frame for longer than `period`, and whose requests
    // have all been answered, is closed by the host; a request still awaiting its reply keeps its
    // connection however long it takes, and the period counts again from the reply. Zero (the
    // default) keeps idle connections. Any time; takes effect at once.
    void SetIdlePeriod(std::chrono::milliseconds period);

    // Any thread, also long after the request callback returned: the host thread goes on serving
    // (pings included) meanwhile, and frames queued from different threads never interleave.
    // Answers a request that expects a reply, once: false, with nothing sent, for a request that
    // expects none or was answered already, a connection that is gone or whose output is full
    // (it is then dropped), a reply that cannot be sent (more than the wire's descriptors), or
    // after Stop. True means queued: the host thread writes it as the peer reads. The host must
    // outlive the threads that call these.
    bool Reply(const Request& request, const Dictionary& reply);
    bool Send(uint64_t connection, const Dictionary& message);
    // Tells every client that the service is about to stop.
    void NotifyTermination();
    void Disconnect(uint64_t connection);

    std::size_t ConnectionCount() const;
    std::chrono::steady_clock::time_point LastActivity() const;
    const std::string& SocketPath() const { return mSocketPath; }

private:
    using Peer = UnixPeer;
    void Run();
    void Wake();
    void AcceptAll();
    void Serve(const std::shared_ptr<Peer>& peer);
    bool Queue(const std::shared_ptr<Peer>& peer, Wire::Outgoing frame);
    std::shared_ptr<Peer> FindPeer(uint64_t connection) const;
    void Close(uint64_t connection);
    void Touch();
    bool Listen(std::string& error, mode_t socketMode, bool replace);

    const std::string mSocketPath;
    Callbacks mCallbacks;
    int mListenFd = -1;
    int mWake[2] = {-1, -1}; // open from the first Start to destruction: Wake may come from any thread
    dev_t mSocketDev = 0;
    ino_t mSocketIno = 0;
    std::thread mThread;
    std::atomic<bool> mStopping{false};
    mutable std::mutex mMutex; // guards mPeers, mPendingClose, mLastActivity, mIdlePeriod and each
                               // peer's awaited replies and last activity
    std::map<uint64_t, std::shared_ptr<Peer>> mPeers;
    std::map<uint64_t, bool> mPendingClose;
    std::chrono::steady_clock::time_point mLastActivity;
    std::chrono::milliseconds mIdlePeriod{0};
    uint64_t mNextConnection = 1;
    std::chrono::steady_clock::time_point mAcceptPausedUntil; // host thread only
};

} // namespace IPC
} // namespace Platform
} // namespace Norvale
