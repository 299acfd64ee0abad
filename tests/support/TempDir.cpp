/*
 * Gives each test a private temporary folder that is removed with the object, plus whole-file
 * binary write and read, reproducible pseudo-random content, and an MD5 to compare contents by.
 */
#include "tests/support/TempDir.h"

#include <boost/filesystem/operations.hpp>

#include <Poco/DigestEngine.h>
#include <Poco/MD5Engine.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace Norvale {
namespace Test {

TempDir::TempDir(const std::string& prefix)
{
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; with the default prefix and no TMPDIR the pattern is
    // /tmp/norvale-test-XXXXXX.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    // mkdtemp replaces the six trailing X's in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> text(pattern.begin(), pattern.end());
    text.push_back('\0');
    if (!::mkdtemp(text.data()))
        throw std::runtime_error("mkdtemp failed for " + pattern);
    mPath = text.data();
}

TempDir::~TempDir()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    boost::system::error_code ignored;
    boost::filesystem::remove_all(mPath, ignored);
}

void WriteFile(const boost::filesystem::path& file, const std::string& bytes)
{
    if (file.has_parent_path())
        boost::filesystem::create_directories(file.parent_path());
    std::ofstream out(file.string(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
}

std::string ReadFile(const boost::filesystem::path& file)
{
    std::ifstream in(file.string(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string PatternBytes(std::size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    // The seed is mixed into the start state; each step below is three shift-and-xor rounds, and
    // each byte is the low 8 bits of the state.
    uint32_t state = 2463534242u ^ (seed * 0x9e3779b9u);
    for (std::size_t i = 0; i < size; ++i)
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        bytes[i] = static_cast<char>(state & 0xff);
    }
    return bytes;
}

std::string Md5Hex(const std::string& bytes)
{
    Poco::MD5Engine engine;
    engine.update(bytes.data(), static_cast<unsigned>(bytes.size()));
    return Poco::DigestEngine::digestToHex(engine.digest());
}

} // namespace Test
} // namespace Norvale
