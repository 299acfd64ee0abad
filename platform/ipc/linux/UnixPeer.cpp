/*
 * Holds the service-side state of one accepted connection. Input is read through
 * Socket::ReadAvailable into a Wire::Reader capped at kPeerInputBound, and output frames are
 * queued under mOutMutex and written by Flush without waiting. Queue may run on any thread, while
 * Receive, Next and Flush run on the host thread. Close drops input, output and the socket
 * together.
 */
#include "platform/ipc/linux/UnixPeer.h"

#include <errno.h>
#include <unistd.h>

#include <utility>
#include <vector>

namespace Norvale {
namespace Platform {
namespace IPC {

UnixPeer::UnixPeer(uint64_t connection, int fd, const PeerCredentials& credentials)
    : mConnection(connection)
    , mFd(fd)
    , mCredentials(credentials)
{
}

UnixPeer::~UnixPeer()
{
    Close();
}

Socket::ReadResult UnixPeer::Receive()
{
    // The bound caps the read, so the undecoded buffer never grows past one largest frame plus one
    // receive.
    return Socket::ReadAvailable(mFd, mReader, kPeerInputBound);
}

Wire::DecodeResult UnixPeer::Next(Wire::Frame& frame)
{
    const Wire::DecodeResult result = mReader.Next(frame);
    // A frame's length is checked before its body is awaited, so a full buffer that yields no
    // frame can only grow without ever yielding one.
    if (result == Wire::DecodeResult::kNeedMore && mReader.Buffered() >= kPeerInputBound)
    {
        return Wire::DecodeResult::kMalformed;
    }
    return result;
}

UnixPeer::Queued UnixPeer::Queue(Wire::Outgoing frame)
{
    std::lock_guard<std::mutex> lock(mOutMutex);
    if (mClosed)
    {
        return Queued::kClosed;
    }
    // An empty queue always takes the frame, whatever its size; the bound only limits what piles
    // up behind the frame being written.
    if (!mOut.empty() && mOutBytes + frame.bytes.size() > kPeerOutputBound)
    {
        return Queued::kOverflow;
    }
    mOutBytes += frame.bytes.size();
    mOut.push_back(std::move(frame));
    return Queued::kQueued;
}

bool UnixPeer::Flush()
{
    std::lock_guard<std::mutex> lock(mOutMutex);
    while (!mOut.empty() && !mClosed)
    {
        const Wire::Outgoing& front = mOut.front();
        std::vector<int> descriptors;
        if (mFrontSent == 0)
        {
            for (const auto& descriptor : front.descriptors)
            {
                descriptors.push_back(*descriptor);
            }
        }
        const ssize_t n =
            Socket::SendSome(mFd, front.bytes.data() + mFrontSent, front.bytes.size() - mFrontSent, descriptors);
        if (n < 0)
        {
            // EAGAIN means full, not failed: true keeps the peer, and the rest goes out on a later
            // POLLOUT.
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        mFrontSent += static_cast<std::size_t>(n);
        // mOutBytes counts unsent bytes only, so a partly sent frame counts just for what remains
        // of it.
        mOutBytes -= static_cast<std::size_t>(n);
        if (mFrontSent == front.bytes.size())
        {
            mOut.pop_front();
            mFrontSent = 0;
        }
    }
    return !mClosed;
}

bool UnixPeer::HasOutput() const
{
    std::lock_guard<std::mutex> lock(mOutMutex);
    return !mOut.empty() && !mClosed;
}

void UnixPeer::Close()
{
    // The reader is cleared outside the lock; only the host thread, or a caller after it stopped,
    // touches it.
    mReader.Clear();
    std::lock_guard<std::mutex> lock(mOutMutex);
    mClosed = true;
    mOut.clear();
    mOutBytes = mFrontSent = 0;
    Socket::CloseFd(mFd);
}

} // namespace IPC
} // namespace Platform
} // namespace Norvale
