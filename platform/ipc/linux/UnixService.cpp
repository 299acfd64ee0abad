/*
 * Locates, publishes and serves a Unix-socket service. ServiceDirectory and SocketPathInDirectory
 * derive where a named service's socket lives, and ProbeService pings one to see whether it
 * answers. ServiceHost binds its socket through a private temporary folder. A single host thread
 * in Run then polls a wake pipe, the listener and every peer: it accepts peers, turns their frames
 * into request callbacks or pongs, flushes queued output, and closes peers that fail, misbehave or
 * stay idle. Other threads reach it through Reply, Send, NotifyTermination and Disconnect, which
 * queue work under mMutex and write to the wake pipe.
 */
#include "platform/ipc/linux/UnixService.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "platform/ipc/linux/Socket.h"
#include "platform/ipc/linux/UnixPeer.h"
#include "platform/ipc/linux/Wire.h"
#include "platform/linux/Environment.h"

namespace Norvale {
namespace Platform {
namespace IPC {

namespace {

// lstat does not follow a symbolic link, so a link to a directory is not accepted.
bool IsOwnedDirectory(const std::string& path)
{
    struct stat info
    {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
}

// Connections beyond this many are accepted, closed at once, and reported to refused.
constexpr std::size_t kMaxPeers = 32;
// How long accepting rests when the process has no descriptor left for a new connection.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

} // namespace

// Without privilege the order of preference is UPDATER_IPC_USER_DIR, an absolute XDG_RUNTIME_DIR,
// /run/user/<euid> when we own it, then a private folder under /tmp. An empty result means no
// usable directory.
std::string ServiceDirectory(bool privileged)
{
    if (privileged)
    {
        std::string directory = EnvironmentSetting("UPDATER_IPC_SYSTEM_DIR");
        // An empty setting counts as unset.
        return directory.empty() ? std::string("/run") : directory;
    }
    std::string directory = EnvironmentSetting("UPDATER_IPC_USER_DIR");
    if (!directory.empty())
    {
        return directory;
    }
    directory = EnvironmentSetting("XDG_RUNTIME_DIR");
    // A relative XDG_RUNTIME_DIR is ignored.
    if (!directory.empty() && directory[0] == '/')
    {
        return directory;
    }
    const std::string uid = std::to_string(::geteuid());
    if (IsOwnedDirectory("/run/user/" + uid))
    {
        return "/run/user/" + uid;
    }
    directory = "/tmp/norvale-ipc-" + uid;
    // Anyone may create a name in /tmp: use it only when it is ours and private.
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
    {
        return directory;
    }
    struct stat info
    {};
    // Only a real directory, not a link, is accepted; it must be owned by the effective user with
    // no group or other permission bits. For example, mode 0755 is refused and 0700 accepted.
    if (::lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & 077) != 0)
    {
        return std::string();
    }
    return directory;
}

std::string SocketPathInDirectory(const std::string& directory, const std::string& serviceName)
{
    // The name must be one path component: no slash, no NUL, and neither . nor ..
    if (directory.empty() || serviceName.empty() || serviceName == "." || serviceName == ".." ||
        serviceName.find('/') != std::string::npos || serviceName.find('\0') != std::string::npos)
    {
        return std::string();
    }
    std::string path = directory;
    if (path.back() != '/')
    {
        path += '/';
    }
    path += serviceName;
    // A path too long for sun_path with its NUL gives an empty path, like any other refusal.
    if (path.size() >= sizeof(sockaddr_un::sun_path))
    {
        return std::string();
    }
    return path;
}

std::string ServiceSocketPath(const std::string& serviceName, bool privileged)
{
    return SocketPathInDirectory(ServiceDirectory(privileged), serviceName);
}

// Connects, checks the peer (root only when requireRoot), sends one ping and waits for the
// matching pong, all within one deadline. Any failure returns false.
bool ProbeService(const std::string& socketPath, bool requireRoot, std::chrono::milliseconds timeout,
                  PeerCredentials* peerOut)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int fd = Socket::Connect(socketPath);
    if (fd < 0)
    {
        return false;
    }
    PeerCredentials peer;
    bool answered = false;
    if (Socket::Peer(fd, peer) && (!requireRoot || peer.uid == 0))
    {
        if (peerOut)
        {
            *peerOut = peer;
        }
        const uint64_t id = 1;
        // The write gets the full timeout; the read loop below uses only what is left of the
        // shared deadline.
        if (Socket::WriteAll(fd, Wire::Encode(Wire::Kind::kPing, id, Dictionary()), static_cast<int>(timeout.count())))
        {
            std::string in;
            for (;;)
            {
                auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0)
                {
                    break;
                }
                pollfd p{fd, POLLIN, 0};
                // A poll timeout loops back, where the spent deadline ends the wait.
                if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                {
                    continue;
                }
                char buffer[4096];
                ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
                if (n < 0 && (errno == EINTR || errno == EAGAIN))
                {
                    continue;
                }
                if (n <= 0)
                {
                    // Zero bytes means the service closed without answering.
                    break;
                }
                in.append(buffer, static_cast<std::size_t>(n));
                Wire::Frame frame;
                // in accumulates across reads, so a pong split over several recv calls still
                // decodes.
                auto result = Wire::Decode(in, frame);
                if (result == Wire::DecodeResult::kMalformed)
                {
                    break;
                }
                if (result == Wire::DecodeResult::kFrame)
                {
                    // Only the first decoded frame counts: a pong carrying id 1 is an answer, and
                    // anything else is not.
                    answered = frame.kind == Wire::Kind::kPong && frame.id == id;
                    break;
                }
            }
        }
    }
    ::close(fd);
    return answered;
}

ServiceHost::ServiceHost(std::string socketPath, Callbacks callbacks)
    : mSocketPath(std::move(socketPath))
    , mCallbacks(std::move(callbacks))
    , mLastActivity(std::chrono::steady_clock::now())
{
}

ServiceHost::~ServiceHost()
{
    Stop();
    Socket::CloseFd(mWake[0]);
    Socket::CloseFd(mWake[1]);
}

// Checks the path and its directory, refuses to displace a live service, creates the wake pipe
// once, binds through Listen and starts the host thread. On any failure the host stays unstarted
// and error says why.
bool ServiceHost::Start(std::string& error, mode_t socketMode)
{
    // mListenFd also serves as the started flag.
    if (mListenFd >= 0)
    {
        error = "already started";
        return false;
    }
    sockaddr_un address{};
    if (mSocketPath.empty() || mSocketPath.size() >= sizeof(address.sun_path) || mSocketPath[0] != '/')
    {
        error = "invalid socket path \"" + mSocketPath + "\"";
        return false;
    }
    // The directory part of the path; for a socket directly under the root, such as "/name", it is
    // "/" itself.
    const std::string directory = mSocketPath.substr(0, mSocketPath.rfind('/') == 0 ? 1 : mSocketPath.rfind('/'));
    struct stat info
    {};
    if (::lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    {
        error = "no directory " + directory;
        return false;
    }
    // Whoever can write the directory could swap the socket for their own.
    if ((info.st_uid != 0 && info.st_uid != ::geteuid()) || (info.st_mode & 022) != 0)
    {
        // The directory must be owned by root or by us, with no group or other write bit. For
        // example, /tmp with mode 1777 fails because 1777 & 022 is nonzero.
        error = "directory " + directory + " is writable by others";
        return false;
    }
    bool stale = false;
    if (::lstat(mSocketPath.c_str(), &info) == 0)
    {
        if (!S_ISSOCK(info.st_mode))
        {
            error = mSocketPath + " exists and is not a socket";
            return false;
        }
        // A connect that succeeds means someone is listening. One that fails leaves a stale socket
        // file, which Listen may replace.
        int probe = Socket::Connect(mSocketPath);
        if (probe >= 0)
        {
            ::close(probe);
            error = "a service is already listening at " + mSocketPath;
            return false;
        }
        stale = true;
    }
    // The pipe survives Stop and is reused by a later Start; the destructor closes it.
    if (mWake[0] < 0 && ::pipe2(mWake, O_CLOEXEC | O_NONBLOCK) != 0)
    {
        error = std::string("pipe: ") + std::strerror(errno);
        mWake[0] = mWake[1] = -1;
        return false;
    }
    if (!Listen(error, socketMode, stale))
    {
        return false;
    }
    // Cleared before the thread starts; the thread tests it on every pass.
    mStopping = false;
    Touch();
    // The thread captures this, so it must be joined before the host goes away; the destructor's
    // Stop does that.
    mThread = std::thread([this]() { Run(); });
    return true;
}

// Binds in a fresh private folder beside the socket's name, sets the mode there, where nothing
// can be planted, and renames the socket into place: the name itself is never followed.
bool ServiceHost::Listen(std::string& error, mode_t socketMode, bool replace)
{
    const std::size_t slash = mSocketPath.rfind('/');
    // mkdtemp fills in the XXXXXX and creates the folder with mode 0700. It sits beside the final
    // name, so the rename stays on one file system.
    std::string privateDir = mSocketPath.substr(0, slash + 1) + ".XXXXXX";
    if (::mkdtemp(privateDir.data()) == nullptr)
    {
        error = "cannot create a folder beside " + mSocketPath + ": " + std::strerror(errno);
        return false;
    }
    const std::string temporary = privateDir + "/s";
    // fail undoes everything done so far: it closes the listener and removes the temporary socket
    // and folder, adding errno's text to error.
    auto fail = [&](const std::string& what) {
        error = what + ": " + std::strerror(errno);
        Socket::CloseFd(mListenFd);
        ::unlink(temporary.c_str());
        ::rmdir(privateDir.c_str());
        return false;
    };
    sockaddr_un address{};
    if (temporary.size() >= sizeof(address.sun_path))
    {
        errno = ENAMETOOLONG;
        return fail("cannot listen at " + mSocketPath);
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, temporary.data(), temporary.size());
    mListenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (mListenFd < 0 || ::bind(mListenFd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
    {
        return fail("cannot listen at " + mSocketPath);
    }
    struct stat info
    {};
    // The mode is set while the socket still sits in the private folder, so nobody reaches it
    // before its permissions are final. lstat records the device and inode that Stop compares
    // against.
    if (::chmod(temporary.c_str(), socketMode) != 0 || ::lstat(temporary.c_str(), &info) != 0 ||
        !S_ISSOCK(info.st_mode))
    {
        return fail("cannot set the mode of " + mSocketPath);
    }
    // At most 16 connections wait in the backlog.
    if (::listen(mListenFd, 16) != 0)
    {
        return fail("cannot listen at " + mSocketPath);
    }
    // Only a stale socket may be replaced; anything that appeared meanwhile stays.
    int moved = replace ? ::rename(temporary.c_str(), mSocketPath.c_str())
                        : ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, mSocketPath.c_str(), RENAME_NOREPLACE);
    // EINVAL from renameat2 is taken to mean the file system lacks RENAME_NOREPLACE.
    if (moved != 0 && !replace && errno == EINVAL)
    {
        // A file system without the flag: a hard link never replaces either.
        moved = ::link(temporary.c_str(), mSocketPath.c_str());
        // link leaves the socket under two names; the temporary one is removed once the public one
        // exists.
        if (moved == 0)
        {
            ::unlink(temporary.c_str());
        }
    }
    if (moved != 0)
    {
        return fail("cannot put the socket at " + mSocketPath);
    }
    ::rmdir(privateDir.c_str());
    // Kept so that Stop can recognise its own socket.
    mSocketDev = info.st_dev;
    mSocketIno = info.st_ino;
    return true;
}

void ServiceHost::Stop()
{
    if (mListenFd < 0)
    {
        return;
    }
    // mStopping is set before the wake byte, so the thread sees it as soon as poll returns.
    mStopping = true;
    Wake();
    if (mThread.joinable())
    {
        // The thread is joined before the peers are taken, so nothing else touches them while they
        // are flushed and closed.
        mThread.join();
    }
    std::map<uint64_t, std::shared_ptr<Peer>> peers;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Peers closed here do not get the disconnected callback, unlike those closed through
        // Close.
        peers.swap(mPeers);
        mPendingClose.clear();
    }
    for (auto& entry : peers)
    {
        // What fits now (a termination notice) still goes out; nothing is waited for.
        entry.second->Flush();
        entry.second->Close();
    }
    // Remove the name only while it still names our socket: a successor may have taken it over.
    struct stat info
    {};
    if (::lstat(mSocketPath.c_str(), &info) == 0 && info.st_dev == mSocketDev && info.st_ino == mSocketIno)
    {
        ::unlink(mSocketPath.c_str());
    }
    // Closing the listener last also marks the host unstarted, so a second Stop returns at once.
    Socket::CloseFd(mListenFd);
}

void ServiceHost::SetIdlePeriod(std::chrono::milliseconds period)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mIdlePeriod = period;
    }
    // Wakes the thread so that it recomputes idle deadlines with the new period.
    Wake();
}

void ServiceHost::Wake()
{
    if (mWake[1] >= 0)
    {
        char byte = 1;
        ssize_t ignored = ::write(mWake[1], &byte, 1);
        (void)ignored;
    }
}

void ServiceHost::Touch()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mLastActivity = std::chrono::steady_clock::now();
}

std::shared_ptr<ServiceHost::Peer> ServiceHost::FindPeer(uint64_t connection) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mPeers.find(connection);
    // A shared_ptr keeps the peer alive for the caller even if the host thread closes it
    // meanwhile.
    return it == mPeers.end() ? nullptr : it->second;
}

bool ServiceHost::Queue(const std::shared_ptr<Peer>& peer, Wire::Outgoing frame)
{
    // True only when the frame was queued. A missing or closed peer gives false, and an overflow
    // also schedules the peer's disconnection.
    if (!peer)
    {
        return false;
    }
    const Peer::Queued queued = peer->Queue(std::move(frame));
    if (queued == Peer::Queued::kOverflow)
    {
        Disconnect(peer->Connection()); // a peer that does not read is dropped, not waited for
        return false;
    }
    if (queued == Peer::Queued::kQueued)
    {
        // The host thread must wake to poll this peer for POLLOUT and flush it.
        Wake();
    }
    return queued == Peer::Queued::kQueued;
}

bool ServiceHost::Reply(const Request& request, const Dictionary& reply)
{
    // A message sent without reply is never answered.
    if (!request.expectsReply)
    {
        return false;
    }
    Wire::Outgoing frame;
    if (!Wire::Encode(Wire::Kind::kReply, request.replyId, reply, frame))
    {
        return false;
    }
    std::shared_ptr<Peer> peer;
    bool answeredAll = false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto found = mPeers.find(request.connection);
        if (found == mPeers.end())
        {
            return false;
        }
        peer = found->second;
        // The id must be one the peer still awaits, so a second reply to the same request is
        // refused. awaiting is a multiset, so a peer that reuses an id has each copy answered
        // once.
        auto awaited = peer->awaiting.find(request.replyId);
        if (awaited == peer->awaiting.end())
        {
            return false;
        }
        peer->awaiting.erase(awaited);
        if (peer->awaiting.empty())
        {
            // A peer with nothing outstanding becomes subject to the idle timeout from this
            // moment.
            peer->lastActive = std::chrono::steady_clock::now();
            answeredAll = true;
        }
    }
    if (answeredAll)
    {
        Wake(); // its idle time starts now: the host thread has a new deadline to watch
    }
    // Queued outside mMutex. If the peer was closed meanwhile, Queue reports false.
    return Queue(peer, std::move(frame));
}

bool ServiceHost::Send(uint64_t connection, const Dictionary& message)
{
    Wire::Outgoing frame;
    if (!Wire::Encode(Wire::Kind::kMessage, 0, message, frame))
    {
        return false;
    }
    return Queue(FindPeer(connection), std::move(frame));
}

void ServiceHost::NotifyTermination()
{
    std::vector<std::shared_ptr<Peer>> peers;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (auto& entry : mPeers)
        {
            peers.push_back(entry.second);
        }
    }
    Wire::Outgoing frame;
    // Encoded once; Queue takes a copy for each peer, and peers that overflow are dropped.
    frame.bytes = Wire::Encode(Wire::Kind::kTermination, 0, Dictionary());
    for (auto& peer : peers)
    {
        Queue(peer, frame);
    }
}

// Only marks the connection; the host thread closes it on its next pass. It may therefore be
// called from any thread, including a callback.
void ServiceHost::Disconnect(uint64_t connection)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Keyed by connection, so repeated calls merge into one close.
        mPendingClose[connection] = true;
    }
    Wake();
}

std::size_t ServiceHost::ConnectionCount() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mPeers.size();
}

std::chrono::steady_clock::time_point ServiceHost::LastActivity() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mLastActivity;
}

// Host thread only.
void ServiceHost::Close(uint64_t connection)
{
    std::shared_ptr<Peer> peer;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mPeers.find(connection);
        if (it == mPeers.end())
        {
            return;
        }
        peer = it->second;
        mPeers.erase(it);
        // Closing a peer counts as host activity, like accepting one or serving a request.
        mLastActivity = std::chrono::steady_clock::now();
    }
    // Descriptors received but not yet claimed by a frame, and frames not yet sent, go with it.
    peer->Close();
    if (mCallbacks.disconnected)
    {
        // Runs on the host thread, after the peer has left mPeers.
        mCallbacks.disconnected(connection);
    }
}

void ServiceHost::Run()
{
    // Each pass first closes pending and idle peers, then polls. A pass that closes anything
    // starts over, so a closed peer is never polled.
    while (!mStopping)
    {
        std::vector<std::shared_ptr<Peer>> peers;
        std::vector<uint64_t> toClose;
        int timeoutMs = -1;
        const auto now = std::chrono::steady_clock::now();
        auto wakeWithin = [&timeoutMs, now](std::chrono::steady_clock::time_point deadline) {
            // The +1 ms rounds up, so poll does not return just before the deadline and spin. For
            // example, a deadline 2.7 ms away truncates to 2 and becomes 3 ms.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
            timeoutMs = timeoutMs < 0 ? static_cast<int>(left) : std::min(timeoutMs, static_cast<int>(left));
        };
        {
            std::lock_guard<std::mutex> lock(mMutex);
            for (auto& entry : mPendingClose)
            {
                toClose.push_back(entry.first);
            }
            mPendingClose.clear();
            for (auto& entry : mPeers)
            {
                const Peer& peer = *entry.second;
                // A peer with unanswered requests never times out, and a period of zero or less
                // disables idle closing altogether.
                if (mIdlePeriod.count() <= 0 || !peer.awaiting.empty())
                {
                    continue;
                }
                const auto deadline = peer.lastActive + mIdlePeriod;
                if (deadline <= now)
                {
                    toClose.push_back(entry.first);
                }
                else
                {
                    wakeWithin(deadline);
                }
            }
        }
        if (!toClose.empty())
        {
            for (uint64_t connection : toClose)
            {
                Close(connection);
            }
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(mMutex);
            for (auto& entry : mPeers)
            {
                peers.push_back(entry.second);
            }
        }
        const bool accepting = now >= mAcceptPausedUntil;
        if (!accepting)
        {
            wakeWithin(mAcceptPausedUntil);
        }
        std::vector<pollfd> fds;
        fds.push_back(pollfd{mWake[0], POLLIN, 0});
        // poll ignores a negative fd, which pauses accepting without shifting the peers' indexes.
        fds.push_back(pollfd{accepting ? mListenFd : -1, POLLIN, 0});
        for (auto& peer : peers)
        {
            // Peer i sits at fds[i + 2], after the wake pipe and the listener.
            const short events = static_cast<short>(POLLIN | (peer->HasOutput() ? POLLOUT : 0));
            fds.push_back(pollfd{peer->Fd(), events, 0});
        }
        if (::poll(fds.data(), fds.size(), timeoutMs) < 0)
        {
            // An interrupted or failed poll just starts a new pass.
            continue;
        }
        if (fds[0].revents)
        {
            char buffer[64];
            // All wake bytes are drained at once, since one pass handles every reason to wake.
            while (::read(mWake[0], buffer, sizeof(buffer)) > 0)
            {
            }
        }
        if (mStopping)
        {
            break;
        }
        if (fds[1].revents & POLLIN)
        {
            AcceptAll();
        }
        // Serving stops as soon as Stop is requested, for example from inside a request callback.
        for (std::size_t i = 0; i < peers.size() && !mStopping; ++i)
        {
            if (fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR))
            {
                Serve(peers[i]);
            }
        }
        // Whatever was queued, by this thread or others, goes out as far as the sockets take it.
        for (const auto& peer : peers)
        {
            // Peers closed during Serve are still in this list, but closing makes HasOutput false,
            // so they are skipped.
            if (peer->HasOutput() && !peer->Flush())
            {
                Close(peer->Connection());
            }
        }
    }
}

void ServiceHost::AcceptAll()
{
    // Accepts until accept4 fails, normally at EAGAIN once the backlog is empty. Each connection
    // is refused when its credentials cannot be read, the host is full, or the accept callback
    // says no.
    for (;;)
    {
        int fd = ::accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
        {
            // Out of descriptors or memory.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            {
                // The connection stays in the backlog; polling again at once would only spin.
                mAcceptPausedUntil = std::chrono::steady_clock::now() + kAcceptPause;
            }
            return;
        }
        PeerCredentials credentials;
        bool known = Socket::Peer(fd, credentials);
        bool full;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            full = mPeers.size() >= kMaxPeers;
        }
        // refused is also called when reading the credentials failed, in which case they were
        // never filled in.
        if (!known || full || (mCallbacks.accept && !mCallbacks.accept(credentials)))
        {
            ::close(fd);
            if (mCallbacks.refused)
            {
                mCallbacks.refused(credentials);
            }
            continue;
        }
        std::shared_ptr<Peer> peer;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // Connection ids only grow, so an id is never reused for a later peer.
            peer = std::make_shared<Peer>(mNextConnection++, fd, credentials);
            peer->lastActive = mLastActivity = std::chrono::steady_clock::now();
            mPeers[peer->Connection()] = peer;
        }
        if (mCallbacks.connected)
        {
            // connected runs after the peer is in mPeers, so a callback that calls Send already
            // finds it.
            mCallbacks.connected(peer->Connection(), credentials);
        }
    }
}

// Host thread: reads one peer up to its input bound and hands on every complete frame.
void ServiceHost::Serve(const std::shared_ptr<Peer>& peer)
{
    // Frames already buffered are still decoded after a kClosed read; only kBroken skips them.
    const Socket::ReadResult read = peer->Receive();
    // Descriptors that no frame can claim: nothing from this peer is trusted any further.
    bool closed = read != Socket::ReadResult::kOpen;
    while (read != Socket::ReadResult::kBroken && !mStopping)
    {
        Wire::Frame frame;
        auto result = peer->Next(frame);
        if (result == Wire::DecodeResult::kNeedMore)
        {
            break;
        }
        if (result == Wire::DecodeResult::kMalformed)
        {
            closed = true; // a peer that breaks the framing, or its input bound, is not read any further
            break;
        }
        // Messages and requests reach the request callback, pings are answered here, and any other
        // kind is read and dropped.
        const bool request = frame.kind == Wire::Kind::kMessage || frame.kind == Wire::Kind::kRequest;
        // A request is awaited only when a callback exists to answer it, so only then does it hold
        // the peer out of idle closing.
        const bool awaited = request && frame.kind == Wire::Kind::kRequest && mCallbacks.request;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // A ping only asks whether the service is there: a client that does nothing
            // else is idle, however often it asks.
            if (request)
            {
                peer->lastActive = mLastActivity = std::chrono::steady_clock::now();
            }
            if (awaited)
            {
                // Before the callback: it may hand the request to a thread that answers at once.
                peer->awaiting.insert(frame.id);
            }
        }
        if (frame.kind == Wire::Kind::kPing)
        {
            Wire::Outgoing pong;
            pong.bytes = Wire::Encode(Wire::Kind::kPong, frame.id, Dictionary());
            // The pong goes straight into the peer's queue without a wake-up; this same host pass
            // flushes it at its end.
            if (peer->Queue(std::move(pong)) != Peer::Queued::kQueued)
            {
                closed = true; // asks faster than it reads
                break;
            }
        }
        else if (request && mCallbacks.request)
        {
            Request delivered;
            delivered.connection = peer->Connection();
            delivered.peer = peer->Credentials();
            delivered.message = std::move(frame.message);
            delivered.expectsReply = frame.kind == Wire::Kind::kRequest;
            delivered.replyId = frame.id;
            // Runs on the host thread without mMutex held, so the callback may call Reply, Send or
            // Disconnect.
            mCallbacks.request(*this, delivered);
        }
    }
    if (closed)
    {
        // Close removes the peer from mPeers and calls disconnected.
        Close(peer->Connection());
    }
}

} // namespace IPC
} // namespace Platform
} // namespace Norvale
