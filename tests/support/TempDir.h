#pragma once

#include <boost/filesystem/path.hpp>

#include <string>

namespace Norvale {
namespace Test {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir
{
public:
    explicit TempDir(const std::string& prefix = "norvale-test");
    ~TempDir();

    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const boost::filesystem::path& Path() const { return mPath; }
    std::string operator/(const std::string& name) const { return (mPath / name).string(); }

private:
    boost::filesystem::path mPath;
};

// Writes bytes to a file, replacing it; missing parent folders are created.
void WriteFile(const boost::filesystem::path& file, const std::string& bytes);
std::string ReadFile(const boost::filesystem::path& file);

// Deterministic, non-repeating-looking content of a given size (for download bodies).
std::string PatternBytes(std::size_t size, unsigned seed = 1);

// MD5 of bytes as lower-case hex, computed independently of the code under test.
std::string Md5Hex(const std::string& bytes);

} // namespace Test
} // namespace Norvale
