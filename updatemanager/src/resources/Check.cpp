#include "updatemanager/src/resources/Check.h"

#include <boost/filesystem/operations.hpp>

#include <openssl/evp.h>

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
    if (!boost::filesystem::exists(file, error) || error)
        return 0;
    const boost::uintmax_t size = boost::filesystem::file_size(file, error);
    if (error)
        return 0;
    return static_cast<int64_t>(size);
}

namespace {

struct DigestDeleter
{
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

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

// OpenSSL's MD5 gives the same digest as any other and is the fastest at hand.
struct Check::Digest::Context
{
    std::unique_ptr<EVP_MD_CTX, DigestDeleter> md5{EVP_MD_CTX_new()};
};

Check::Digest::Digest() : mContext(new Context())
{
    Reset();
}

Check::Digest::~Digest() = default;

void Check::Digest::Reset()
{
    mBytes = 0;
    mUsable = mContext->md5 && EVP_DigestInit_ex(mContext->md5.get(), EVP_md5(), nullptr) == 1;
}

void Check::Digest::Update(const char* bytes, std::size_t size)
{
    if (!mUsable || size == 0)
        return;
    if (EVP_DigestUpdate(mContext->md5.get(), bytes, size) != 1)
    {
        mUsable = false;
        return;
    }
    mBytes += static_cast<int64_t>(size);
}

bool Check::Digest::UpdateFromFile(const boost::filesystem::path& file, int64_t size)
{
    FileCloser input{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    if (input.fd < 0)
    {
        mUsable = size == 0 && mUsable;
        return mUsable;
    }
    ::posix_fadvise(input.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    char buffer[kMD5BufferSize];
    int64_t left = size;
    while (left > 0 && mUsable)
    {
        const ssize_t n = ::read(input.fd, buffer, static_cast<std::size_t>(std::min<int64_t>(left, sizeof buffer)));
        if (n < 0 && errno == EINTR)
            continue;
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
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    mUsable = false;
    if (EVP_DigestFinal_ex(mContext->md5.get(), digest, &length) != 1)
        return "";
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i)
    {
        text.push_back(kHex[digest[i] >> 4]);
        text.push_back(kHex[digest[i] & 0x0f]);
    }
    return text;
}

std::string Check::ComputeChecksum(const boost::filesystem::path& file)
{
    boost::system::error_code error;
    if (!boost::filesystem::exists(file, error) || error)
        return "";

    Digest digest;
    FileCloser input{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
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
