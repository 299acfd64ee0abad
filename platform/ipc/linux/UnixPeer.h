#pragma once

// One connection as the service end holds it: the socket, what has been read and not yet decoded,
// and what waits to be written, each with a byte bound. Nothing here ever waits on the peer: a
// peer that sends more than its input bound without completing a frame, or reads too slowly for
// what is queued to it, is given up.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>

#include "platform/ipc/linux/Socket.h"
#include "platform/ipc/linux/UnixService.h"
#include "platform/ipc/linux/Wire.h"

namespace Norvale {
namespace Platform {
namespace IPC {

// Undecoded input held for one peer: one largest frame and one receive more.
constexpr std::size_t kPeerInputBound = Wire::kMaxBody + 4 + 65536;
// Output queued for one peer beyond the frame being written. A first frame of any size is taken,
// so every reply the wire can carry can be sent to a peer that reads.
constexpr std::size_t kPeerOutputBound = std::size_t{256} * 1024;

class UnixPeer
{
public:
    UnixPeer(uint64_t connection, int fd, const PeerCredentials& credentials);
    ~UnixPeer();
    UnixPeer(const UnixPeer&) = delete;
    UnixPeer& operator=(const UnixPeer&) = delete;

    uint64_t Connection() const { return mConnection; }
    const PeerCredentials& Credentials() const { return mCredentials; }
    int Fd() const { return mFd; }

    // Host thread. Reads what the socket holds, but never more than the input bound; kBroken also
    // when the bound is reached and no frame can be taken off (see Next).
    Socket::ReadResult Receive();
    // Host thread. The next complete frame; kMalformed also for a full buffer holding none.
    Wire::DecodeResult Next(Wire::Frame& frame);

    enum class Queued
    {
        kQueued,
        kClosed,  // the connection is gone: nothing sent
        kOverflow // past the output bound: nothing queued, the peer is to be dropped
    };
    // Any thread; never writes, never waits.
    Queued Queue(Wire::Outgoing frame);
    // Host thread. Writes what the socket takes now; false when the socket failed.
    bool Flush();
    bool HasOutput() const;
    // Host thread (or after it stopped). Closes the socket and drops what was read and queued,
    // descriptors included.
    void Close();

    // Guarded by the host's mutex: ids of the requests not answered yet, and when the peer last
    // sent a frame or had its last request answered.
    std::multiset<uint64_t> awaiting;
    std::chrono::steady_clock::time_point lastActive;

private:
    const uint64_t mConnection;
    int mFd;
    const PeerCredentials mCredentials;
    Wire::Reader mReader;
    mutable std::mutex mOutMutex; // held only to change the queue, and over non-blocking sends
    std::deque<Wire::Outgoing> mOut;
    std::size_t mOutBytes = 0;  // bytes in mOut not yet sent
    std::size_t mFrontSent = 0; // bytes of mOut.front() already sent
    bool mClosed = false;
};

} // namespace IPC
} // namespace Platform
} // namespace Norvale
