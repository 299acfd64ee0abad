#pragma once

// Framing of the Unix-socket transport. Every frame is:
//   u32 body length (little endian), then the body:
//   u8 kind, u64 id (little endian), u32 entry count, then per entry
//   u8 type (1 string, 2 data), u32 key length, key bytes, u32 value length, value bytes.
// Lengths are explicit, so keys and data may hold any byte, zero bytes included.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/ipc/Transport.h"

namespace Norvale {
namespace Platform {
namespace IPC {
namespace Wire {

enum class Kind : uint8_t {
    kMessage = 1,      // no reply expected
    kRequest = 2,      // the peer answers with kReply carrying the same id
    kReply = 3,
    kTermination = 4,  // service to client: the service is about to stop
    kPing = 5,         // answered with kPong (same id) once the peer has been accepted
    kPong = 6
};

constexpr std::size_t kMaxBody = 16u * 1024u * 1024u;
constexpr uint32_t kMaxEntries = 4096;

struct Frame {
    Kind kind = Kind::kMessage;
    uint64_t id = 0;
    Dictionary message;
};

std::string Encode(Kind kind, uint64_t id, const Dictionary& message);

enum class DecodeResult { kFrame, kNeedMore, kMalformed };

// Takes one frame off the front of `buffer` when it is complete.
DecodeResult Decode(std::string& buffer, Frame& frame);

} // namespace Wire
} // namespace IPC
} // namespace Platform
} // namespace Norvale
