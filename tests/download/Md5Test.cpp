// Our MD5 against the published test suite and against POCO's (Md5Hex), fed
// in every way the download feeds it: whole, split at any byte, in odd pieces.
#include "updatemanager/src/resources/Md5.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

using Norvale::UpdateManager::Md5;
using namespace Norvale::Test;

namespace {

// Hashes the bytes in one Update and returns the lowercase hex form of the digest.
std::string DigestOf(const std::string& bytes)
{
    Md5 md5;
    md5.Update(bytes.data(), bytes.size());
    return Md5::Hex(md5.Finish());
}

TEST(Md5, PublishedTestSuite)
{
    const std::pair<std::string, std::string> suite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& entry : suite)
        EXPECT_EQ(DigestOf(entry.first), entry.second) << '"' << entry.first << '"';
}

// Every length across two blocks and the padding's edges (55, 56, 63, 64, 119,
// 120), each split once at every byte.
TEST(Md5, EveryLengthAndEverySplitGivesTheReferenceDigest)
{
    // Every size from 0 to 200 bytes, each with its own pattern seed, checked against Md5Hex as
    // the reference.
    for (std::size_t size = 0; size <= 200; ++size)
    {
        const std::string bytes = PatternBytes(size, static_cast<unsigned>(size) + 7);
        const std::string expected = Md5Hex(bytes);
        ASSERT_EQ(DigestOf(bytes), expected) << size;
        // Split runs from 0 to size inclusive, so one of the two Update calls is empty at either
        // end; for size 64 and split 0 the second call carries a whole block.
        for (std::size_t split = 0; split <= size; ++split)
        {
            Md5 md5;
            md5.Update(bytes.data(), split);
            md5.Update(bytes.data() + split, size - split);
            ASSERT_EQ(Md5::Hex(md5.Finish()), expected) << size << " split at " << split;
        }
    }
}

TEST(Md5, ManyPiecesOfRandomSizes)
{
    // A length of 3 MiB plus 13 bytes, so the input does not end on a block boundary.
    const std::string bytes = PatternBytes(3 * 1024 * 1024 + 13, 99);
    const std::string expected = Md5Hex(bytes);
    // A fixed seed makes every run cut the same pieces.
    std::mt19937 random(12345); // NOLINT(cert-msc51-cpp): every run cuts the same pieces
    // Pieces of at most one byte, at most one byte under or over the 64-byte block, and much
    // larger; zero-length pieces occur too, since the distribution starts at 0.
    for (const std::size_t largest : {1u, 63u, 65u, 8192u, 300000u})
    {
        std::uniform_int_distribution<std::size_t> piece(0, largest);
        Md5 md5;
        std::size_t at = 0;
        while (at < bytes.size())
        {
            // Clamps the last piece to what is left, so at ends exactly at bytes.size().
            const std::size_t n = std::min(piece(random), bytes.size() - at);
            md5.Update(bytes.data() + at, n);
            at += n;
        }
        EXPECT_EQ(Md5::Hex(md5.Finish()), expected) << "pieces up to " << largest;
    }
}

TEST(Md5, FinishStartsOver)
{
    Md5 md5;
    md5.Update("abc", 3);
    EXPECT_EQ(Md5::Hex(md5.Finish()), "900150983cd24fb0d6963f7d28e17f72");
    // A second Finish with no Update in between gives the digest of empty input, so Finish leaves
    // the state as if new.
    EXPECT_EQ(Md5::Hex(md5.Finish()), "d41d8cd98f00b204e9800998ecf8427e");
    md5.Update("xyz", 3);
    // Reset discards the "xyz" fed before it, so the digest is that of "a" alone.
    md5.Reset();
    md5.Update("a", 1);
    EXPECT_EQ(Md5::Hex(md5.Finish()), "0cc175b9c0f1b6a831c399e269772661");
}

} // namespace
