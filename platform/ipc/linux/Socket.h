#pragma once

#include <string>

#include "platform/ipc/linux/UnixService.h"

namespace Norvale {
namespace Platform {
namespace IPC {
namespace Socket {

// A non-blocking, close-on-exec stream socket connected to `path`, or -1.
int Connect(const std::string& path);
bool Peer(int fd, PeerCredentials& peer);
void SetNonBlocking(int fd);
// Writes all of `bytes` to a blocking or non-blocking socket, waiting at most `timeoutMs` for room.
bool WriteAll(int fd, const std::string& bytes, int timeoutMs);
// Appends to `into` everything the socket holds now, without blocking; false once the peer has
// closed its end or the socket failed.
bool ReadAvailable(int fd, std::string& into);
void CloseFd(int& fd);

} // namespace Socket
} // namespace IPC
} // namespace Platform
} // namespace Norvale
