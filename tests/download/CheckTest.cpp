// Check::ComputeSize and Check::ComputeChecksum on real files.
#include "updatemanager/src/resources/Check.h"

#include "tests/support/TempDir.h"

#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using Norvale::UpdateManager::Check;
using namespace Norvale::Test;

namespace {

// The same path is rewritten for every case, so each expected digest holds only if each write
// replaces the previous content of "f".
TEST(Check, ChecksumMatchesKnownDigestsAndAnIndependentMd5)
{
    TempDir dir;
    const std::pair<std::string, std::string> vectors[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    };
    for (const auto& v : vectors)
    {
        WriteFile(dir.Path() / "f", v.first);
        EXPECT_EQ(Check::ComputeChecksum(dir.Path() / "f"), v.second);
    }
    // Sizes around the read chunk's edges.
    for (const std::size_t size :
         {Check::kMD5BufferSize - 1, Check::kMD5BufferSize, Check::kMD5BufferSize + 1, 5 * Check::kMD5BufferSize + 77})
    {
        // Sizes one below, at and one above kMD5BufferSize, plus five full buffers and a 77-byte
        // tail, cover a short final read, an exact fill, a one-byte remainder and several whole
        // reads followed by a partial one.
        const std::string bytes = PatternBytes(size, static_cast<unsigned>(size));
        WriteFile(dir.Path() / "f", bytes);
        // Md5Hex is computed apart from Check, so a byte lost or doubled at a buffer edge shows up
        // as a mismatch; the size in the message tells which case failed.
        EXPECT_EQ(Check::ComputeChecksum(dir.Path() / "f"), Md5Hex(bytes)) << size;
        EXPECT_EQ(Check::ComputeSize(dir.Path() / "f"), static_cast<int64_t>(size));
    }
}

// A missing path and a directory both give 0 and an empty string, while an empty regular file
// gives the digest paired with "" above, so an empty checksum means "nothing hashable", not "zero
// bytes".
TEST(Check, MissingFileAndDirectoryGiveZeroAndEmpty)
{
    TempDir dir;
    EXPECT_EQ(Check::ComputeSize(dir.Path() / "missing"), 0);
    EXPECT_EQ(Check::ComputeChecksum(dir.Path() / "missing"), "");
    EXPECT_EQ(Check::ComputeSize(dir.Path()), 0);
    EXPECT_EQ(Check::ComputeChecksum(dir.Path()), "");
}

TEST(Check, FileThatCannotBeOpenedGivesTheDigestOfNothing)
{
    // As root the open succeeds and the six real bytes would be hashed, so the expectations below
    // would not hold.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root opens any file";
    TempDir dir;
    WriteFile(dir.Path() / "locked", "secret");
    ::chmod((dir.Path() / "locked").c_str(), 0);
    // An unreadable file yields the digest of no bytes, the same value the first test pairs with
    // "", not the empty string a missing file gives.
    EXPECT_EQ(Check::ComputeChecksum(dir.Path() / "locked"), "d41d8cd98f00b204e9800998ecf8427e");
    // The size still comes out as 6, the length of "secret", so size and digest disagree for such
    // a file.
    EXPECT_EQ(Check::ComputeSize(dir.Path() / "locked"), 6);
}

} // namespace
