#include <gtest/gtest.h>

#include "platform/ipc/linux/Wire.h"

using namespace Norvale::Platform::IPC;

namespace {

std::string U32(uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return s;
}

// A frame built by hand, so that the decoder is checked against the layout, not against Encode.
std::string Frame(uint8_t kind, const std::string& entries, uint32_t count) {
    std::string body(1, static_cast<char>(kind));
    body += std::string(8, '\0');
    body += U32(count);
    body += entries;
    return U32(static_cast<uint32_t>(body.size())) + body;
}

std::string Entry(uint8_t type, const std::string& key, const std::string& value) {
    return std::string(1, static_cast<char>(type)) + U32(static_cast<uint32_t>(key.size())) + key +
           U32(static_cast<uint32_t>(value.size())) + value;
}

} // namespace

TEST(Wire, DataWithZeroBytesAndStringsSurviveTheRoundTripInPieces) {
    Dictionary message;
    const std::string payload("a\0b\0\xff", 5);
    message.SetData("message", payload.data(), payload.size());
    message.SetString("source", "updater");
    std::string bytes = Wire::Encode(Wire::Kind::kRequest, 0x0102030405060708ULL, message) +
                        Wire::Encode(Wire::Kind::kReply, 9, Dictionary());

    // Fed one byte at a time, as a stream may deliver it.
    std::string buffer;
    std::vector<Wire::Frame> frames;
    for (char c : bytes) {
        buffer.push_back(c);
        Wire::Frame frame;
        auto result = Wire::Decode(buffer, frame);
        ASSERT_NE(result, Wire::DecodeResult::kMalformed);
        if (result == Wire::DecodeResult::kFrame) frames.push_back(frame);
    }
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(frames[0].kind, Wire::Kind::kRequest);
    EXPECT_EQ(frames[0].id, 0x0102030405060708ULL);
    EXPECT_TRUE(frames[0].message == message);
    std::string data;
    ASSERT_TRUE(frames[0].message.GetData("message", data));
    EXPECT_EQ(data, payload);
    EXPECT_EQ(frames[1].kind, Wire::Kind::kReply);
    EXPECT_EQ(frames[1].message.Size(), 0u);
}

TEST(Wire, HandBuiltFrameDecodes) {
    std::string buffer = Frame(1, Entry(1, "source", "me") + Entry(2, "message", std::string("\0x", 2)), 2);
    Wire::Frame frame;
    ASSERT_EQ(Wire::Decode(buffer, frame), Wire::DecodeResult::kFrame);
    std::string text;
    EXPECT_TRUE(frame.message.GetString("source", text));
    EXPECT_EQ(text, "me");
    EXPECT_FALSE(frame.message.GetData("source", text));
    EXPECT_TRUE(frame.message.GetData("message", text));
    EXPECT_EQ(text, std::string("\0x", 2));
}

TEST(Wire, MalformedFramesAreRefused) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"unknown kind", Frame(9, "", 0)},
        {"kind zero", Frame(0, "", 0)},
        {"unknown value type", Frame(1, Entry(3, "k", "v"), 1)},
        {"fewer entries than counted", Frame(1, Entry(2, "k", "v"), 2)},
        {"bytes left after the entries", Frame(1, Entry(2, "k", "v") + "z", 1)},
        {"value longer than the body", Frame(1, std::string(1, 2) + U32(1) + "k" + U32(100) + "v", 1)},
        {"key given twice", Frame(1, Entry(2, "k", "a") + Entry(2, "k", "b"), 2)},
        {"zero byte inside a string", Frame(1, Entry(1, "k", std::string("a\0b", 3)), 1)},
        {"body larger than allowed", U32(static_cast<uint32_t>(Wire::kMaxBody + 1))},
        {"too many entries", Frame(1, "", Wire::kMaxEntries + 1)},
    };
    for (const auto& c : cases) {
        std::string buffer = c.bytes;
        Wire::Frame frame;
        EXPECT_EQ(Wire::Decode(buffer, frame), Wire::DecodeResult::kMalformed) << c.name;
    }
}

TEST(Dictionary, StringsEndAtTheirFirstZeroByteAndTypesAreKeptApart) {
    Dictionary d;
    const std::string name("upd\0ater", 8);
    d.SetString("source", name.c_str());
    d.SetData("message", name.data(), name.size());
    std::string text;
    ASSERT_TRUE(d.GetString("source", text));
    EXPECT_EQ(text, "upd");
    ASSERT_TRUE(d.GetData("message", text));
    EXPECT_EQ(text, name);
    EXPECT_FALSE(d.GetData("source", text));
    EXPECT_FALSE(d.GetString("message", text));
    EXPECT_FALSE(d.GetData("missing", text));
}
