#pragma once

// Framing of the Unix-socket transport. Every frame is:
//   u32 body length (little endian), then the body:
//   u8 kind, u64 id (little endian), u32 entry count, then per entry
//   u8 type (1 string, 2 data, 3 file descriptor), u32 key length, key bytes, u32 value length,
//   value bytes.
// Lengths are explicit, so keys and data may hold any byte, zero bytes included.
//
// A file-descriptor entry's value is a u32 index n (value length 4): the n-th of the descriptors
// sent (SCM_RIGHTS) with the frame's first byte. A frame with k such entries carries exactly k
// descriptors, k <= kMaxDescriptors, each index used once; a frame without any carries none.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/ipc/Transport.h"

namespace Norvale {
namespace Platform {
namespace IPC {
namespace Wire {

enum class Kind : uint8_t
{
    kMessage = 1, // no reply expected
    kRequest = 2, // the peer answers with kReply carrying the same id
    kReply = 3,
    kTermination = 4, // service to client: the service is about to stop
    kPing = 5,        // answered with kPong (same id) once the peer has been accepted
    kPong = 6
};

constexpr std::size_t kMaxBody = std::size_t{16} * 1024 * 1024;
constexpr uint32_t kMaxEntries = 4096;
constexpr std::size_t kMaxDescriptors = kMaxMessageDescriptors;

struct Frame
{
    Kind kind = Kind::kMessage;
    uint64_t id = 0;
    Dictionary message;
};

// A frame ready to send: its bytes, and the descriptors that must ride on the first of them
// (held, so that they stay open until sent).
struct Outgoing
{
    std::string bytes;
    std::vector<SharedDescriptor> descriptors;
};

// False when the message holds more than kMaxDescriptors descriptors.
bool Encode(Kind kind, uint64_t id, const Dictionary& message, Outgoing& out);
// The bytes alone: for frames without descriptors (a frame with descriptor entries is valid only
// with its descriptors). Empty when the message holds more than kMaxDescriptors descriptors.
std::string Encode(Kind kind, uint64_t id, const Dictionary& message);

enum class DecodeResult
{
    kFrame,
    kNeedMore,
    kMalformed
};

// Takes one frame off the front of `buffer` when it is complete. Bytes alone carry no
// descriptors, so a frame with a descriptor entry is malformed here.
DecodeResult Decode(std::string& buffer, Frame& frame);

// The receiving end of one stream: the bytes, and the descriptors each receive brought with them.
// Descriptors reach the frame that began among the bytes they came with and claims exactly that
// many; any other arrangement is malformed. Owns every descriptor it has not handed on yet and
// closes them on Clear and destruction.
class Reader
{
public:
    Reader() = default;
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // One receive's bytes and descriptors (owned from now on). False, with the descriptors
    // closed, when the batch cannot belong to any frame: more than kMaxDescriptors, or no bytes.
    bool Append(const char* data, std::size_t length, std::vector<int> descriptors);
    DecodeResult Next(Frame& frame);
    // Drops the bytes and closes the descriptors not handed on.
    void Clear();
    // Bytes received and not yet taken off as frames.
    std::size_t Buffered() const { return mBuffer.size() - mHead; }

private:
    struct Batch
    {
        uint64_t begin = 0; // stream offsets of the bytes that came with the descriptors
        uint64_t end = 0;
        std::vector<int> descriptors;
    };

    std::string mBuffer;
    std::size_t mHead = 0;  // mBuffer[mHead] is the first byte not taken off yet
    uint64_t mOffset = 0;   // stream offset of mBuffer[mHead]
    uint64_t mReceived = 0; // stream offset just past mBuffer
    std::deque<Batch> mBatches;
};

} // namespace Wire
} // namespace IPC
} // namespace Platform
} // namespace Norvale
