#include "updatemanager/src/resources/Check.h"

#include <boost/filesystem/operations.hpp>

#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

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

std::string Check::ComputeChecksum(const boost::filesystem::path& file)
{
    boost::system::error_code error;
    if (!boost::filesystem::exists(file, error) || error)
        return "";

    // OpenSSL's MD5 gives the same digest as any other and is the fastest at hand.
    std::unique_ptr<EVP_MD_CTX, DigestDeleter> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1)
        return "";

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
            if (EVP_DigestUpdate(context.get(), buffer, static_cast<std::size_t>(n)) != 1)
                break;
        }
    }

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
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

} // namespace UpdateManager
} // namespace Norvale
