#include "platform/ipc/linux/Wire.h"

#include <cstring>

namespace Norvale {
namespace Platform {
namespace IPC {
namespace Wire {

namespace {

void PutU32(std::string& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    }
}

void PutU64(std::string& out, uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    }
}

struct Reader {
    const unsigned char* data;
    std::size_t size;
    std::size_t pos = 0;

    bool U8(uint8_t& value) {
        if (size - pos < 1) return false;
        value = data[pos++];
        return true;
    }
    bool U32(uint32_t& value) {
        if (size - pos < 4) return false;
        value = 0;
        for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(data[pos + i]) << (8 * i);
        pos += 4;
        return true;
    }
    bool U64(uint64_t& value) {
        if (size - pos < 8) return false;
        value = 0;
        for (int i = 0; i < 8; ++i) value |= static_cast<uint64_t>(data[pos + i]) << (8 * i);
        pos += 8;
        return true;
    }
    bool Bytes(std::string& out) {
        uint32_t length = 0;
        if (!U32(length) || size - pos < length) return false;
        out.assign(reinterpret_cast<const char*>(data + pos), length);
        pos += length;
        return true;
    }
};

bool ValidKind(uint8_t kind) { return kind >= 1 && kind <= 6; }

} // namespace

std::string Encode(Kind kind, uint64_t id, const Dictionary& message) {
    std::string body;
    body.push_back(static_cast<char>(kind));
    PutU64(body, id);
    PutU32(body, static_cast<uint32_t>(message.Size()));
    for (const auto& entry : message.Entries()) {
        body.push_back(entry.second.type == Dictionary::Type::kString ? 1 : 2);
        PutU32(body, static_cast<uint32_t>(entry.first.size()));
        body += entry.first;
        PutU32(body, static_cast<uint32_t>(entry.second.bytes.size()));
        body += entry.second.bytes;
    }
    std::string frame;
    frame.reserve(4 + body.size());
    PutU32(frame, static_cast<uint32_t>(body.size()));
    frame += body;
    return frame;
}

DecodeResult Decode(std::string& buffer, Frame& frame) {
    if (buffer.size() < 4) {
        return DecodeResult::kNeedMore;
    }
    Reader header{reinterpret_cast<const unsigned char*>(buffer.data()), buffer.size()};
    uint32_t bodyLength = 0;
    header.U32(bodyLength);
    if (bodyLength > kMaxBody) {
        return DecodeResult::kMalformed;
    }
    if (buffer.size() - 4 < bodyLength) {
        return DecodeResult::kNeedMore;
    }
    Reader body{reinterpret_cast<const unsigned char*>(buffer.data()) + 4, bodyLength};
    uint8_t kind = 0;
    uint64_t id = 0;
    uint32_t count = 0;
    if (!body.U8(kind) || !ValidKind(kind) || !body.U64(id) || !body.U32(count) || count > kMaxEntries) {
        return DecodeResult::kMalformed;
    }
    Dictionary message;
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t type = 0;
        std::string key;
        std::string value;
        if (!body.U8(type) || (type != 1 && type != 2) || !body.Bytes(key) || !body.Bytes(value)) {
            return DecodeResult::kMalformed;
        }
        if (message.Find(key)) {
            return DecodeResult::kMalformed;  // a key given twice: which one counts would be a guess
        }
        if (type == 1) {
            if (value.find('\0') != std::string::npos) {
                return DecodeResult::kMalformed;  // strings are zero-terminated: none can hold a zero byte
            }
            message.SetString(key, value.c_str());
        } else {
            message.SetData(key, value.data(), value.size());
        }
    }
    if (body.pos != body.size) {
        return DecodeResult::kMalformed;
    }
    frame.kind = static_cast<Kind>(kind);
    frame.id = id;
    frame.message = std::move(message);
    buffer.erase(0, 4 + static_cast<std::size_t>(bodyLength));
    return DecodeResult::kFrame;
}

} // namespace Wire
} // namespace IPC
} // namespace Platform
} // namespace Norvale
