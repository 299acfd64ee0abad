/*
 * Measures and hashes downloaded files. ComputeSize asks the file system for the size.
 * ComputeChecksum streams the file through a Digest in kMD5BufferSize chunks. A Digest can also be
 * fed piece by piece, or from the start of a file. It stays usable only while every byte given has
 * reached the MD5 context; after that, Finish returns "" until Reset.
 */
#include "updatemanager/src/resources/Check.h"

#include <boost/filesystem/operations.hpp>

#include "updatemanager/src/resources/Md5.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace Norvale {
namespace UpdateManager {

int64_t Check::ComputeSize(const boost::filesystem::path& file)
{
    boost::system::error_code error;
    // exists gives false when it fails, so the error code is tested too, and both cases give 0.
    if (!boost::filesystem::exists(file, error) || error)
        return 0;
    const boost::uintmax_t size = boost::filesystem::file_size(file, error);
    if (error)
        return 0;
    return static_cast<int64_t>(size);
}

namespace {

// Closes the descriptor on every return path. A failed open stores -1, and nothing is closed then.
struct FileCloser
{
    int fd;
    ~FileCloser()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

struct Check::Digest::Context
{
    Md5 md5;
};

Check::Digest::Digest() : mContext(new Context())
{
    Reset();
}

Check::Digest::~Digest() = default;

void Check::Digest::Reset()
{
    mBytes = 0;
    mUsable = true;
    mContext->md5.Reset();
}

void Check::Digest::Update(const char* bytes, std::size_t size)
{
    // Once a byte has been lost, later bytes are dropped, so the digest never covers a file with a
    // gap.
    if (!mUsable || size == 0)
        return;
    mContext->md5.Update(bytes, size);
    mBytes += static_cast<int64_t>(size);
}

bool Check::Digest::UpdateFromFile(const boost::filesystem::path& file, int64_t size)
{
    FileCloser input{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    if (input.fd < 0)
    {
        // A file that cannot be opened is acceptable only when no bytes were asked for. Size 0
        // keeps the current state, and any other size ends it.
        mUsable = size == 0 && mUsable;
        return mUsable;
    }
    ::posix_fadvise(input.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    char buffer[kMD5BufferSize];
    int64_t left = size;
    while (left > 0 && mUsable)
    {
        // Reads at most the bytes still wanted. For size 10000 it reads 8192, then 1808, and a
        // short read just loops on what remains.
        const ssize_t n = ::read(input.fd, buffer, static_cast<std::size_t>(std::min<int64_t>(left, sizeof buffer)));
        if (n < 0 && errno == EINTR)
            continue;
        // End of file before size bytes, or a read error other than an interruption, leaves the
        // digest unusable.
        if (n <= 0)
        {
            mUsable = false;
            break;
        }
        Update(buffer, static_cast<std::size_t>(n));
        left -= n;
    }
    return mUsable;
}

std::string Check::Digest::Finish()
{
    if (!mUsable)
        return "";
    // Marks the digest spent, so a second Finish returns "".
    mUsable = false;
    return Md5::Hex(mContext->md5.Finish());
}

std::string Check::ComputeChecksum(const boost::filesystem::path& file)
{
    boost::system::error_code error;
    if (!boost::filesystem::exists(file, error) || error)
        return "";

    Digest digest;
    FileCloser input{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    // When open fails the loop is skipped, and Finish gives the digest of zero bytes.
    if (input.fd >= 0)
    {
        ::posix_fadvise(input.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        char buffer[kMD5BufferSize];
        for (;;)
        {
            const ssize_t n = ::read(input.fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return ""; // e.g. a directory: there is nothing to verify
            if (n == 0)
                break;
            digest.Update(buffer, static_cast<std::size_t>(n));
            if (!digest.Usable())
                break;
        }
    }
    return digest.Finish();
}

} // namespace UpdateManager
} // namespace Norvale
