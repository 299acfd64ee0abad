/*
 * Thin wrappers over Unix stream sockets, used by both ends of the IPC transport: connecting by
 * path, reading peer credentials, and moving bytes plus SCM_RIGHTS descriptors without blocking.
 * SendSome is the single non-blocking send, and WriteAll loops over it with poll until one
 * deadline runs out, attaching descriptors only to a frame's first chunk. ReadAvailable drains the
 * socket into a Wire::Reader, hands received descriptors to the reader, and reports whether the
 * stream is still open, closed by the peer, or broken. CloseFd closes a descriptor and resets the
 * variable, so a second call does nothing.
 */
#include "platform/ipc/linux/Socket.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace Norvale {
namespace Platform {
namespace IPC {
namespace Socket {

int Connect(const std::string& path)
{
    sockaddr_un address{};
    // sun_path must hold the path plus a terminating NUL. The address is zero-initialised, so the
    // byte after the copied path is already 0. Empty paths and paths of sun_path's size or longer
    // are refused.
    if (path.empty() || path.size() >= sizeof(address.sun_path))
    {
        return -1;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    // Non-blocking from the start, so connect never waits on a busy service.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
    {
        return -1;
    }
    int rc;
    // Only EINTR retries; any other error, EAGAIN included, ends the attempt.
    do
    {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
    {
        // A Unix socket connects at once or not at all (EAGAIN: the service's backlog is full).
        ::close(fd);
        return -1;
    }
    return fd;
}

bool Peer(int fd, PeerCredentials& peer)
{
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    // A short option length means the kernel did not fill a whole ucred, so the peer is reported
    // as unknown.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof(credentials))
    {
        return false;
    }
    peer.pid = credentials.pid;
    peer.uid = credentials.uid;
    peer.gid = credentials.gid;
    return true;
}

void SetNonBlocking(int fd)
{
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
    {
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
}

ssize_t SendSome(int fd, const char* data, std::size_t length, const std::vector<int>& descriptors)
{
    // sendmsg takes a non-const iovec but only reads the data; the cast satisfies the type.
    iovec io{const_cast<char*>(data), length};
    msghdr header{};
    header.msg_iov = &io;
    header.msg_iovlen = 1;
    std::vector<cmsghdr> control; // cmsghdr elements keep the buffer aligned for it
    if (!descriptors.empty())
    {
        const std::size_t size = sizeof(int) * descriptors.size();
        // Sized in whole cmsghdr units with one spare element, so the byte capacity is at least
        // CMSG_SPACE(size) however the division rounds.
        control.resize(CMSG_SPACE(size) / sizeof(cmsghdr) + 1);
        header.msg_control = control.data();
        // msg_controllen is the exact space of one SCM_RIGHTS message, not the vector's possibly
        // larger capacity.
        header.msg_controllen = CMSG_SPACE(size);
        cmsghdr* message = CMSG_FIRSTHDR(&header);
        message->cmsg_level = SOL_SOCKET;
        message->cmsg_type = SCM_RIGHTS;
        message->cmsg_len = CMSG_LEN(size);
        std::memcpy(CMSG_DATA(message), descriptors.data(), size);
    }
    ssize_t n;
    do
    {
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE. MSG_DONTWAIT
        // keeps this call from blocking even on a blocking socket.
        n = ::sendmsg(fd, &header, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n;
}

bool WriteAll(int fd, const Wire::Outgoing& frame, int timeoutMs)
{
    // One deadline covers the whole frame, so repeated short writes share timeoutMs rather than
    // each getting it afresh.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<int> descriptors;
    for (const auto& descriptor : frame.descriptors)
    {
        descriptors.push_back(*descriptor);
    }
    std::size_t done = 0;
    while (done < frame.bytes.size())
    {
        // Descriptors travel only with the send that starts at done == 0. Later chunks of the same
        // frame carry none, so the receiver always finds them on the frame's first byte.
        ssize_t n = SendSome(fd, frame.bytes.data() + done, frame.bytes.size() - done,
                             done == 0 ? descriptors : std::vector<int>());
        if (n > 0)
        {
            done += static_cast<std::size_t>(n);
            continue;
        }
        // The socket is full, so this waits for POLLOUT up to the time left and then tries again.
        // The poll result is not inspected; the next SendSome shows whether there is room.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
            {
                return false;
            }
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
            continue;
        }
        // Any other error, or a send that wrote nothing, fails the whole write; bytes already sent
        // stay sent.
        return false;
    }
    return true;
}

bool WriteAll(int fd, const std::string& bytes, int timeoutMs)
{
    // Plain bytes become a frame with no descriptors.
    Wire::Outgoing frame;
    frame.bytes = bytes;
    return WriteAll(fd, frame, timeoutMs);
}

ReadResult ReadAvailable(int fd, Wire::Reader& reader, std::size_t limit)
{
    // Each recvmsg reads at most this 64 KiB stack buffer, or less when the limit is near.
    char buffer[65536];
    // Stops once the reader holds limit bytes, even if the socket holds more. The default limit is
    // the largest size_t, so by default this reads until EAGAIN.
    while (reader.Buffered() < limit)
    {
        // For example, with a limit of 100000 and 60000 already buffered, this round reads at most
        // 40000 bytes.
        iovec io{buffer, std::min(sizeof(buffer), limit - reader.Buffered())};
        // Room for one frame's worth: more than that is truncated by the kernel (MSG_CTRUNC), which
        // closes what did not fit, and the connection is dropped.
        union
        {
            // This union member only gives the byte buffer cmsghdr alignment.
            cmsghdr align;
            char bytes[CMSG_SPACE(sizeof(int) * Wire::kMaxDescriptors)];
        } control{};
        msghdr header{};
        header.msg_iov = &io;
        header.msg_iovlen = 1;
        header.msg_control = control.bytes;
        header.msg_controllen = sizeof(control.bytes);
        // MSG_CMSG_CLOEXEC sets close-on-exec on received descriptors as part of the receive
        // itself.
        ssize_t n = ::recvmsg(fd, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        {
            return ReadResult::kOpen;
        }
        if (n < 0)
        {
            return ReadResult::kBroken;
        }
        std::vector<int> descriptors;
        bool foreign = false;
        for (cmsghdr* message = CMSG_FIRSTHDR(&header); message; message = CMSG_NXTHDR(&header, message))
        {
            if (message->cmsg_level == SOL_SOCKET && message->cmsg_type == SCM_RIGHTS)
            {
                // cmsg_len minus the bare header length gives the payload bytes. For example,
                // cmsg_len == CMSG_LEN(8) yields two descriptors.
                const std::size_t count = (message->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (std::size_t i = 0; i < count; ++i)
                {
                    int received;
                    // Copied byte-wise rather than read through an int pointer into the control
                    // buffer.
                    std::memcpy(&received, CMSG_DATA(message) + i * sizeof(int), sizeof(int));
                    descriptors.push_back(received);
                }
            }
            else
            {
                // Any other kind of ancillary message is unexpected and fails the whole read.
                foreign = true;
            }
        }
        // Descriptors collected in this read are closed here, because no reader will take them.
        if ((header.msg_flags & MSG_CTRUNC) || foreign)
        {
            for (int received : descriptors)
            {
                ::close(received);
            }
            return ReadResult::kBroken;
        }
        // Zero bytes with no descriptors is end of stream. Zero bytes with descriptors still go to
        // Append, which refuses them.
        if (n == 0 && descriptors.empty())
        {
            return ReadResult::kClosed;
        }
        // Descriptors with no bytes (a closing peer) cannot belong to a frame: Append refuses them.
        if (!reader.Append(buffer, static_cast<std::size_t>(n), std::move(descriptors)))
        {
            return ReadResult::kBroken;
        }
    }
    return ReadResult::kOpen;
}

// Taking the descriptor by reference and setting it to -1 makes a later CloseFd on the same
// variable do nothing.
void CloseFd(int& fd)
{
    if (fd >= 0)
    {
        ::close(fd);
        fd = -1;
    }
}

} // namespace Socket
} // namespace IPC
} // namespace Platform
} // namespace Norvale
