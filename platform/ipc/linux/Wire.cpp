/*
 * Turns a Dictionary into a length-prefixed byte frame and back, with descriptor entries carried
 * beside the bytes instead of inside them. A frame is a 4-byte little-endian body length, then a
 * body of kind byte, 8-byte id, 4-byte entry count and entries of type byte, length-prefixed key
 * and length-prefixed value; a descriptor value is a 4-byte index into the frame's descriptor
 * list. Decode handles byte-only buffers, while Reader collects received chunks, tags each chunk's
 * descriptors with its stream byte range and, in Next, pairs a frame's descriptor entries with the
 * batch that arrived with its first byte.
 */
#include "platform/ipc/linux/Wire.h"

#include <unistd.h>

#include <cstring>

namespace Norvale {
namespace Platform {
namespace IPC {
namespace Wire {

namespace {

// Least significant byte first: 0x01020304 is written as 04 03 02 01.
void PutU32(std::string& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
    {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    }
}

void PutU64(std::string& out, uint64_t value)
{
    for (int i = 0; i < 8; ++i)
    {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    }
}

// Each read first checks the bytes left (size - pos, never negative since pos stays at most size)
// and returns false on short input, so callers can chain reads and stop at the first failure.
struct ByteReader
{
    const unsigned char* data;
    std::size_t size;
    std::size_t pos = 0;

    bool U8(uint8_t& value)
    {
        if (size - pos < 1)
            return false;
        value = data[pos++];
        return true;
    }
    bool U32(uint32_t& value)
    {
        if (size - pos < 4)
            return false;
        value = 0;
        for (int i = 0; i < 4; ++i)
            value |= static_cast<uint32_t>(data[pos + i]) << (8 * i);
        pos += 4;
        return true;
    }
    bool U64(uint64_t& value)
    {
        if (size - pos < 8)
            return false;
        value = 0;
        for (int i = 0; i < 8; ++i)
            value |= static_cast<uint64_t>(data[pos + i]) << (8 * i);
        pos += 8;
        return true;
    }
    // A 32-bit length, then that many bytes; a length longer than what remains fails instead of
    // reading past the end.
    bool Bytes(std::string& out)
    {
        uint32_t length = 0;
        if (!U32(length) || size - pos < length)
            return false;
        out.assign(reinterpret_cast<const char*>(data + pos), length);
        pos += length;
        return true;
    }
};

bool ValidKind(uint8_t kind)
{
    return kind >= 1 && kind <= 6;
}

constexpr uint8_t kTypeString = 1;
constexpr uint8_t kTypeData = 2;
constexpr uint8_t kTypeDescriptor = 3;

// Entries of -1 are skipped, so descriptors already handed to a message are not closed here.
void CloseAll(std::vector<int>& descriptors)
{
    for (int fd : descriptors)
    {
        if (fd >= 0)
        {
            ::close(fd);
        }
    }
    descriptors.clear();
}

// A descriptor entry of a frame being decoded: its key and its index in the frame's descriptor
// list.
struct Slot
{
    std::string key;
    uint32_t index;
};

// Decodes the frame at the front of `buffer` without consuming it; its descriptor entries are
// left out of the message and listed in `slots`.
DecodeResult DecodeFront(const char* data, std::size_t available, Frame& frame, std::vector<Slot>& slots,
                         std::size_t& size)
{
    if (available < 4)
    {
        return DecodeResult::kNeedMore;
    }
    ByteReader header{reinterpret_cast<const unsigned char*>(data), available};
    uint32_t bodyLength = 0;
    header.U32(bodyLength);
    // Checked before waiting for the whole body, so an oversized length is refused at once rather
    // than buffered.
    if (bodyLength > kMaxBody)
    {
        return DecodeResult::kMalformed;
    }
    if (available - 4 < bodyLength)
    {
        return DecodeResult::kNeedMore;
    }
    ByteReader body{reinterpret_cast<const unsigned char*>(data) + 4, bodyLength};
    uint8_t kind = 0;
    uint64_t id = 0;
    uint32_t count = 0;
    if (!body.U8(kind) || !ValidKind(kind) || !body.U64(id) || !body.U32(count) || count > kMaxEntries)
    {
        return DecodeResult::kMalformed;
    }
    Dictionary message;
    slots.clear();
    for (uint32_t i = 0; i < count; ++i)
    {
        uint8_t type = 0;
        std::string key;
        std::string value;
        if (!body.U8(type) || type < kTypeString || type > kTypeDescriptor || !body.Bytes(key) || !body.Bytes(value))
        {
            return DecodeResult::kMalformed;
        }
        // Keys are compared against both stored entries and pending descriptor slots, since
        // descriptor entries are not yet in the message.
        bool twice = message.Find(key) != nullptr;
        for (const Slot& slot : slots)
        {
            twice = twice || slot.key == key;
        }
        if (twice)
        {
            return DecodeResult::kMalformed; // a key given twice: which one counts would be a guess
        }
        if (type == kTypeString)
        {
            if (value.find('\0') != std::string::npos)
            {
                return DecodeResult::kMalformed; // strings are zero-terminated: none can hold a zero byte
            }
            message.SetString(key, value.c_str());
        }
        else if (type == kTypeData)
        {
            message.SetData(key, value.data(), value.size());
        }
        else
        {
            ByteReader index{reinterpret_cast<const unsigned char*>(value.data()), value.size()};
            uint32_t n = 0;
            if (value.size() != 4 || !index.U32(n))
            {
                return DecodeResult::kMalformed;
            }
            slots.push_back(Slot{key, n});
        }
    }
    // Bytes left after the declared entries make the frame malformed, so the length prefix and the
    // entries must agree exactly.
    if (body.pos != body.size)
    {
        return DecodeResult::kMalformed;
    }
    // Each of the frame's descriptors is named exactly once.
    if (slots.size() > kMaxDescriptors)
    {
        return DecodeResult::kMalformed;
    }
    // The indices must be a permutation of 0..n-1: with two slots, {1,0} passes, while {0,0} or
    // {0,2} fails.
    std::vector<bool> named(slots.size(), false);
    for (const Slot& slot : slots)
    {
        if (slot.index >= slots.size() || named[slot.index])
        {
            return DecodeResult::kMalformed;
        }
        named[slot.index] = true;
    }
    frame.kind = static_cast<Kind>(kind);
    frame.id = id;
    frame.message = std::move(message);
    // Total bytes the frame occupies: a 20-byte body gives 24.
    size = 4 + static_cast<std::size_t>(bodyLength);
    return DecodeResult::kFrame;
}

} // namespace

// Descriptor entries get indices in the order the entries are iterated, and out.descriptors lists
// them in that order, so index k names out.descriptors[k]. Too many descriptors returns false
// before out is touched.
bool Encode(Kind kind, uint64_t id, const Dictionary& message, Outgoing& out)
{
    if (message.DescriptorCount() > kMaxDescriptors)
    {
        return false;
    }
    out.descriptors.clear();
    std::string body;
    body.push_back(static_cast<char>(kind));
    PutU64(body, id);
    PutU32(body, static_cast<uint32_t>(message.Size()));
    for (const auto& entry : message.Entries())
    {
        const Dictionary::Value& value = entry.second;
        switch (value.type)
        {
        case Dictionary::Type::kString:
            body.push_back(static_cast<char>(kTypeString));
            break;
        case Dictionary::Type::kData:
            body.push_back(static_cast<char>(kTypeData));
            break;
        case Dictionary::Type::kFileDescriptor:
            body.push_back(static_cast<char>(kTypeDescriptor));
            break;
        }
        PutU32(body, static_cast<uint32_t>(entry.first.size()));
        body += entry.first;
        if (value.type == Dictionary::Type::kFileDescriptor)
        {
            PutU32(body, 4);
            PutU32(body, static_cast<uint32_t>(out.descriptors.size()));
            out.descriptors.push_back(value.descriptor);
        }
        else
        {
            PutU32(body, static_cast<uint32_t>(value.bytes.size()));
            body += value.bytes;
        }
    }
    out.bytes.clear();
    out.bytes.reserve(4 + body.size());
    PutU32(out.bytes, static_cast<uint32_t>(body.size()));
    out.bytes += body;
    return true;
}

// An empty string means the message could not be encoded.
std::string Encode(Kind kind, uint64_t id, const Dictionary& message)
{
    Outgoing out;
    if (!Encode(kind, id, message, out))
    {
        out.bytes.clear();
    }
    return out.bytes;
}

// Byte-only buffers carry no descriptors, so a frame naming any is malformed. The buffer and frame
// change only when a whole frame is returned.
DecodeResult Decode(std::string& buffer, Frame& frame)
{
    std::vector<Slot> slots;
    std::size_t size = 0;
    Frame decoded;
    DecodeResult result = DecodeFront(buffer.data(), buffer.size(), decoded, slots, size);
    if (result != DecodeResult::kFrame)
    {
        return result;
    }
    if (!slots.empty())
    {
        return DecodeResult::kMalformed;
    }
    frame = std::move(decoded);
    buffer.erase(0, size);
    return DecodeResult::kFrame;
}

Reader::~Reader()
{
    Clear();
}

// Closes every received descriptor not yet adopted by a message and resets the stream offsets to
// zero.
void Reader::Clear()
{
    for (Batch& batch : mBatches)
    {
        CloseAll(batch.descriptors);
    }
    mBatches.clear();
    mBuffer.clear();
    mHead = 0;
    mOffset = mReceived = 0;
}

// Descriptors must arrive with at least one byte, which gives them a place in the stream;
// otherwise they are closed and the chunk is refused.
bool Reader::Append(const char* data, std::size_t length, std::vector<int> descriptors)
{
    if (!descriptors.empty() && (length == 0 || descriptors.size() > kMaxDescriptors))
    {
        CloseAll(descriptors);
        return false;
    }
    if (!descriptors.empty())
    {
        // The batch covers stream offsets [mReceived, mReceived + length), counted over all bytes
        // ever appended, not buffer positions.
        mBatches.push_back(Batch{mReceived, mReceived + length, std::move(descriptors)});
    }
    // Frames are taken off by moving the head; the bytes before it go only once they are the
    // larger part, so many small frames in one large receive cost linear time.
    if (mHead > 0 && mHead >= mBuffer.size() / 2)
    {
        mBuffer.erase(0, mHead);
        mHead = 0;
    }
    mBuffer.append(data, length);
    mReceived += length;
    return true;
}

DecodeResult Reader::Next(Frame& frame)
{
    // mOffset counts bytes consumed by earlier frames, so start is the stream offset of this
    // frame's first byte, in the same units as the batch ranges.
    const uint64_t start = mOffset;
    // Every frame that began among these bytes has been read, and none claimed the descriptors.
    if (!mBatches.empty() && mBatches.front().end <= start)
    {
        return DecodeResult::kMalformed;
    }
    Frame decoded;
    std::vector<Slot> slots;
    std::size_t size = 0;
    DecodeResult result = DecodeFront(mBuffer.data() + mHead, mBuffer.size() - mHead, decoded, slots, size);
    if (result != DecodeResult::kFrame)
    {
        return result;
    }
    if (!slots.empty())
    {
        // The sender attaches a frame's descriptors to its first byte, so they came in the same
        // receive as that byte.
        if (mBatches.empty() || mBatches.front().begin > start || mBatches.front().descriptors.size() != slots.size())
        {
            return DecodeResult::kMalformed;
        }
        // The counts match and each index is named once, so every descriptor of the batch moves
        // into the message and its slot becomes -1.
        Batch batch = std::move(mBatches.front());
        mBatches.pop_front();
        for (const Slot& slot : slots)
        {
            decoded.message.AdoptFileDescriptor(slot.key, batch.descriptors[slot.index]);
            batch.descriptors[slot.index] = -1;
        }
    }
    else if (!mBatches.empty() && mBatches.front().begin <= start && start + size >= mBatches.front().end)
    {
        return DecodeResult::kMalformed; // descriptors came with this frame, and no later one begins among their bytes
    }
    frame = std::move(decoded);
    mHead += size;
    // Once every buffered byte is consumed, the buffer is emptied outright instead of waiting for
    // Append to compact it.
    if (mHead == mBuffer.size())
    {
        mBuffer.clear();
        mHead = 0;
    }
    mOffset += size;
    return DecodeResult::kFrame;
}

} // namespace Wire
} // namespace IPC
} // namespace Platform
} // namespace Norvale
