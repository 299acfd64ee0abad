/*
 * Tests the socket wire format and its Dictionary messages. Encode turns a kind, an id and a
 * Dictionary into bytes plus the descriptors to send. Decode, or a Reader's Next, turns buffered
 * bytes back into Frames: it reports kNeedMore until a whole frame is present and kMalformed for
 * any frame that breaks the format. A Dictionary keeps string, data and descriptor entries apart
 * and holds its own duplicates of descriptors, shared between its copies. A Reader pairs received
 * descriptors with the frame that names them, and several tests count open descriptors to show
 * none are left behind.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/ipc/linux/Socket.h"
#include "platform/ipc/linux/Wire.h"
#include "tests/ipc/IpcTestSupport.h"
#include "tests/support/TempDir.h"

using namespace Norvale::Platform::IPC;

using Norvale::Test::WireBytes::DescriptorEntry;
using Norvale::Test::WireBytes::Entry;
using Norvale::Test::WireBytes::Frame;
using Norvale::Test::WireBytes::U32;

// Two frames are encoded back to back and fed one byte at a time. Decode must never call a partial
// frame malformed. It must remove each frame from the buffer once it is complete, so the buffer is
// empty after the second. The id 0x0102030405060708 has eight different bytes, so any byte order
// or truncation error in the 64-bit id would show.
TEST(Wire, DataWithZeroBytesAndStringsSurviveTheRoundTripInPieces)
{
    Dictionary message;
    const std::string payload("a\0b\0\xff", 5);
    message.SetData("message", payload.data(), payload.size());
    message.SetString("source", "updater");
    std::string bytes = Wire::Encode(Wire::Kind::kRequest, 0x0102030405060708ULL, message) +
                        Wire::Encode(Wire::Kind::kReply, 9, Dictionary());

    // Fed one byte at a time, as a stream may deliver it.
    std::string buffer;
    std::vector<Wire::Frame> frames;
    for (char c : bytes)
    {
        buffer.push_back(c);
        Wire::Frame frame;
        auto result = Wire::Decode(buffer, frame);
        ASSERT_NE(result, Wire::DecodeResult::kMalformed);
        if (result == Wire::DecodeResult::kFrame)
            frames.push_back(frame);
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

TEST(Wire, HandBuiltFrameDecodes)
{
    // A frame built by hand as (kind, entries, entry count). Here the type 1 entry reads back as a
    // string and the type 2 entry as data, and GetData on the string entry fails.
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

// Every case must be reported as kMalformed, never kNeedMore. For example, "fewer entries than
// counted" holds one entry but a count of 2. "body larger than allowed" is only a length prefix
// above kMaxBody, so it must be refused before any body arrives.
TEST(Wire, MalformedFramesAreRefused)
{
    struct Case
    {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"unknown kind", Frame(9, "", 0)},
        {"kind zero", Frame(0, "", 0)},
        {"unknown value type", Frame(1, Entry(4, "k", "v"), 1)},
        {"descriptor without its descriptor", Frame(1, DescriptorEntry("k", 0), 1)},
        {"descriptor index of the wrong size", Frame(1, Entry(3, "k", "ab"), 1)},
        {"fewer entries than counted", Frame(1, Entry(2, "k", "v"), 2)},
        {"bytes left after the entries", Frame(1, Entry(2, "k", "v") + "z", 1)},
        {"value longer than the body", Frame(1, std::string(1, 2) + U32(1) + "k" + U32(100) + "v", 1)},
        {"key given twice", Frame(1, Entry(2, "k", "a") + Entry(2, "k", "b"), 2)},
        {"zero byte inside a string", Frame(1, Entry(1, "k", std::string("a\0b", 3)), 1)},
        {"body larger than allowed", U32(static_cast<uint32_t>(Wire::kMaxBody + 1))},
        {"too many entries", Frame(1, "", Wire::kMaxEntries + 1)},
    };
    for (const auto& c : cases)
    {
        std::string buffer = c.bytes;
        Wire::Frame frame;
        EXPECT_EQ(Wire::Decode(buffer, frame), Wire::DecodeResult::kMalformed) << c.name;
    }
}

// SetString takes a C string and stops at the first zero, so "upd\0ater" is stored as "upd", while
// SetData keeps all 8 bytes. Getters fail when the type does not match and when the key is
// missing.
TEST(Dictionary, StringsEndAtTheirFirstZeroByteAndTypesAreKeptApart)
{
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

namespace {

using Norvale::Test::ContentOf;
using Norvale::Test::OpenDescriptorCount;
using Norvale::Test::OpenFileWith;
using Norvale::Test::TempDir;

// F_GETFD fails on a number that names no open descriptor, so this tells whether a descriptor is
// still open.
bool IsOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) >= 0;
}

// A connected pair of stream sockets, closed on destruction.
struct SocketPair
{
    int fds[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
    ~SocketPair()
    {
        for (int& fd : fds)
            Socket::CloseFd(fd);
    }
};

} // namespace

// SetFileDescriptor stores a close-on-exec duplicate instead of the caller's number. Copying the
// Dictionary shares that duplicate under the same number, which stays open until the last copy is
// destroyed. An invalid or already closed descriptor is refused and adds no entry.
TEST(Dictionary, DescriptorsAreDuplicatedSharedByCopiesAndClosedWithTheLast)
{
    TempDir dir("norvale-wire");
    const int original = OpenFileWith(dir / "f", "content");
    int held = -1;
    {
        auto copy = std::make_unique<Dictionary>();
        {
            Dictionary d;
            ASSERT_TRUE(d.SetFileDescriptor("package", original));
            ASSERT_TRUE(d.GetFileDescriptor("package", held));
            EXPECT_NE(held, original) << "the dictionary keeps its own duplicate";
            EXPECT_EQ(::fcntl(held, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
            EXPECT_EQ(d.DescriptorCount(), 1u);
            *copy = d;
        }
        // The first dictionary is gone; its copy still holds the same descriptor.
        int shared = -1;
        ASSERT_TRUE(copy->GetFileDescriptor("package", shared));
        EXPECT_EQ(shared, held);
        EXPECT_TRUE(IsOpen(held));
        ::close(original);
        EXPECT_EQ(ContentOf(held), "content") << "independent of the caller's descriptor";
    }
    EXPECT_FALSE(IsOpen(held)) << "closed with the last copy";

    Dictionary d;
    EXPECT_FALSE(d.SetFileDescriptor("bad", -1));
    // held was closed when the last copy was destroyed, so it is now a closed number and must be
    // refused.
    EXPECT_FALSE(d.SetFileDescriptor("closed", held));
    EXPECT_EQ(d.Size(), 0u);
    d.SetData("data", "x", 1);
    int fd = -1;
    std::string text;
    EXPECT_FALSE(d.GetFileDescriptor("data", fd));
    EXPECT_FALSE(d.GetFileDescriptor("missing", fd));
}

// Equality compares descriptors by the file they open, not by their numbers. Two separate opens of
// "a" are equal, "b" is not, and a data entry under the same key never equals a descriptor entry.
TEST(Dictionary, DescriptorsCompareByTheFileTheyOpen)
{
    TempDir dir("norvale-wire");
    const int a = OpenFileWith(dir / "a", "a");
    const int sameFile = ::open((dir / "a").c_str(), O_RDONLY | O_CLOEXEC);
    const int b = OpenFileWith(dir / "b", "b");
    Dictionary first;
    Dictionary second;
    Dictionary third;
    first.SetFileDescriptor("f", a);
    second.SetFileDescriptor("f", sameFile);
    third.SetFileDescriptor("f", b);
    EXPECT_TRUE(first == second);
    EXPECT_FALSE(first == third);
    Dictionary data;
    data.SetData("f", "", 0);
    EXPECT_FALSE(first == data);
    for (int fd : {a, sameFile, b})
        ::close(fd);
}

// All four frames are written before the first read, so one ReadAvailable can return several
// frames and their descriptors together. The Reader must give each frame exactly the descriptors
// it names. "pair" adds b-signature before a-package, so the check is by name, whatever the order
// of insertion.
TEST(Wire, DescriptorsReachTheFrameThatNamesThemWhenFramesArriveGluedTogether)
{
    TempDir dir("norvale-wire");
    const int one = OpenFileWith(dir / "one", "first file");
    const int two = OpenFileWith(dir / "two", "second file");
    const int three = OpenFileWith(dir / "three", "third file");
    Dictionary plain;
    plain.SetData("message", "plain", 5);
    Dictionary single;
    single.SetData("message", "single", 6);
    single.SetFileDescriptor("package", one);
    Dictionary pair;
    pair.SetFileDescriptor("b-signature", three);
    pair.SetFileDescriptor("a-package", two);
    const std::size_t before = OpenDescriptorCount();
    {
        SocketPair sockets;
        // Written in full before the first read, so that one receive sees several frames.
        for (const Dictionary* message : {&plain, &single, &plain, &pair})
        {
            Wire::Outgoing out;
            ASSERT_TRUE(Wire::Encode(Wire::Kind::kRequest, 1, *message, out));
            ASSERT_TRUE(Socket::WriteAll(sockets.fds[0], out, 5000));
        }
        Wire::Reader reader;
        std::vector<Wire::Frame> frames;
        // Each read is drained until kNeedMore. A closed socket or a malformed frame fails the
        // test at once.
        while (frames.size() < 4)
        {
            ASSERT_EQ(Socket::ReadAvailable(sockets.fds[1], reader), Socket::ReadResult::kOpen);
            Wire::Frame frame;
            Wire::DecodeResult result;
            while ((result = reader.Next(frame)) == Wire::DecodeResult::kFrame)
                frames.push_back(std::move(frame));
            ASSERT_EQ(result, Wire::DecodeResult::kNeedMore);
        }
        ASSERT_EQ(frames.size(), 4u);
        EXPECT_EQ(frames[0].message.DescriptorCount(), 0u);
        EXPECT_EQ(frames[2].message.DescriptorCount(), 0u);
        EXPECT_TRUE(frames[1].message == single);
        EXPECT_TRUE(frames[3].message == pair);
        int fd = -1;
        ASSERT_TRUE(frames[1].message.GetFileDescriptor("package", fd));
        EXPECT_EQ(ContentOf(fd), "first file");
        ASSERT_TRUE(frames[3].message.GetFileDescriptor("a-package", fd));
        EXPECT_EQ(ContentOf(fd), "second file");
        ASSERT_TRUE(frames[3].message.GetFileDescriptor("b-signature", fd));
        EXPECT_EQ(ContentOf(fd), "third file");
    }
    // The frames and the socket pair were destroyed at the end of the scope. The count returning
    // to its earlier value shows that received descriptors close with their frames.
    EXPECT_EQ(OpenDescriptorCount(), before) << "received descriptors close with their frames";
    for (int fd : {one, two, three})
        ::close(fd);
}

// Append takes bytes together with the descriptors that arrived alongside them. In the cases
// shown, descriptors must come with the chunk where the frame naming them begins, and only in the
// number it names. Otherwise Next reports kMalformed, and every descriptor handed over is closed.
TEST(Wire, DescriptorsThatNoFrameCanClaimAreMalformedAndClosed)
{
    TempDir dir("norvale-wire");
    const int file = OpenFileWith(dir / "f", "x");
    // Each call gives Append a new descriptor to own. The test never closes these itself, and the
    // count checks expect all of them to be gone.
    auto dup = [file] { return ::fcntl(file, F_DUPFD_CLOEXEC, 0); };
    const std::string named = Frame(2, DescriptorEntry("k", 0), 1);
    const std::string plain = Frame(2, Entry(2, "k", "v"), 1);
    struct Chunk
    {
        std::string bytes;
        std::size_t descriptors;
    };
    struct Case
    {
        const char* name;
        std::vector<Chunk> chunks;
    };
    const Case cases[] = {
        {"descriptor with a frame that names none", {{plain, 1}}},
        {"descriptor on the middle of the frame that names it", {{named.substr(0, 5), 0}, {named.substr(5), 1}}},
        {"descriptor after the frame that named it", {{named, 0}, {plain, 1}}},
        {"two descriptors for a frame that names one", {{named, 2}}},
        {"two frames naming one each, both descriptors with the first", {{named, 2}, {named, 0}}},
    };
    const std::size_t before = OpenDescriptorCount();
    for (const auto& c : cases)
    {
        {
            Wire::Reader reader;
            for (const auto& chunk : c.chunks)
            {
                std::vector<int> descriptors;
                for (std::size_t i = 0; i < chunk.descriptors; ++i)
                    descriptors.push_back(dup());
                ASSERT_TRUE(reader.Append(chunk.bytes.data(), chunk.bytes.size(), descriptors)) << c.name;
            }
            Wire::Frame frame;
            EXPECT_EQ(reader.Next(frame), Wire::DecodeResult::kMalformed) << c.name << ": no frame is handed on";
        }
        EXPECT_EQ(OpenDescriptorCount(), before) << c.name;
    }
    {
        Wire::Reader reader;
        // Append refuses descriptors that arrive with no bytes, and nine descriptors with a single
        // frame. In both cases the descriptors are closed, as the count after this block shows.
        EXPECT_FALSE(reader.Append("", 0, {dup()})) << "descriptors without bytes";
        std::vector<int> nine;
        nine.reserve(9);
        for (int i = 0; i < 9; ++i)
            nine.push_back(dup());
        EXPECT_FALSE(reader.Append(plain.data(), plain.size(), nine)) << "more than a frame can name";
    }
    EXPECT_EQ(OpenDescriptorCount(), before);
    ::close(file);
}

// A message with exactly kMaxDescriptors descriptors encodes, and each one appears in
// out.descriptors. One more makes Encode fail, and the overload that returns a string returns an
// empty one for the same message.
TEST(Wire, MoreDescriptorsThanAFrameCarriesAreNotEncoded)
{
    TempDir dir("norvale-wire");
    const int file = OpenFileWith(dir / "f", "x");
    Dictionary message;
    for (std::size_t i = 0; i < Wire::kMaxDescriptors; ++i)
        message.SetFileDescriptor("fd" + std::to_string(i), file);
    Wire::Outgoing out;
    EXPECT_TRUE(Wire::Encode(Wire::Kind::kRequest, 1, message, out));
    EXPECT_EQ(out.descriptors.size(), Wire::kMaxDescriptors);
    message.SetFileDescriptor("one more", file);
    EXPECT_FALSE(Wire::Encode(Wire::Kind::kRequest, 1, message, out));
    EXPECT_TRUE(Wire::Encode(Wire::Kind::kRequest, 1, message).empty());
    ::close(file);
}
