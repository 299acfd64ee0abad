#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/ipc/linux/UnixService.h"
#include "platform/ipc/linux/Wire.h"

namespace Norvale {
namespace Platform {
namespace IPC {
namespace Socket {

// A non-blocking, close-on-exec stream socket connected to `path`, or -1.
int Connect(const std::string& path);
bool Peer(int fd, PeerCredentials& peer);
void SetNonBlocking(int fd);
// One send(2) without blocking or SIGPIPE; `descriptors`, when any, ride on the first byte
// (SCM_RIGHTS). Bytes sent, or -1 with errno (nothing sent, descriptors included).
ssize_t SendSome(int fd, const char* data, std::size_t length, const std::vector<int>& descriptors);
// Writes a whole frame, its descriptors on its first byte, to a blocking or non-blocking socket,
// waiting at most `timeoutMs` for room.
bool WriteAll(int fd, const Wire::Outgoing& frame, int timeoutMs);
bool WriteAll(int fd, const std::string& bytes, int timeoutMs);

enum class ReadResult
{
    kOpen,   // everything there was has been read
    kClosed, // the peer closed its end; what came before it is in the reader
    kBroken  // the socket failed, or descriptors came that no frame can claim (truncated, too many)
};
// Passes to `reader` what the socket holds now, without blocking, until `reader` holds `limit`
// bytes. Received descriptors are close-on-exec from the start and owned by `reader`.
ReadResult ReadAvailable(int fd, Wire::Reader& reader, std::size_t limit = static_cast<std::size_t>(-1));
void CloseFd(int& fd);

} // namespace Socket
} // namespace IPC
} // namespace Platform
} // namespace Norvale
