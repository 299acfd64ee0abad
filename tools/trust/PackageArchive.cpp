/*
 * Feeds a package descriptor to libarchive as a gzip-compressed tar. Open creates the reader,
 * registers Read as its only callback and refuses a stream whose outermost filter is not gzip.
 * Read then serves 64 KiB chunks from mOffset with pread. Handle exposes the reader to callers
 * walking entries, and the destructor frees it.
 */
#include "tools/trust/PackageArchive.h"

#include <archive.h>

#include <cerrno>
#include <unistd.h>

namespace Norvale::Trust {
PackageArchive::PackageArchive(int fd) : mFd(fd), mBuffer(std::size_t{64} * 1024) {}

PackageArchive::~PackageArchive()
{
    if (mArchive)
        archive_read_free(mArchive);
}

ssize_t PackageArchive::Read(struct archive* a, void* self, const void** buffer)
{
    auto* reader = static_cast<PackageArchive*>(self);
    while (true)
    {
        // Each call continues from the private mOffset. A short read is passed on as it is, and a
        // return of 0 tells libarchive the file has ended.
        const ssize_t got = pread(reader->mFd, reader->mBuffer.data(), reader->mBuffer.size(), reader->mOffset);
        if (got >= 0)
        {
            reader->mOffset += got;
            *buffer = reader->mBuffer.data();
            return got;
        }
        // EINTR retries the same pread. Any other error becomes the archive's error string, and -1
        // ends the reading.
        if (errno != EINTR)
        {
            archive_set_error(a, errno, "cannot read the package");
            return -1;
        }
    }
}

bool PackageArchive::Open(std::string& error)
{
    mArchive = archive_read_new();
    if (!mArchive)
    {
        error = "out of memory";
        return false;
    }
    archive_read_support_filter_gzip(mArchive);
    archive_read_support_format_tar(mArchive);
    if (archive_read_open(mArchive, this, nullptr, &PackageArchive::Read, nullptr) != ARCHIVE_OK)
    {
        error = Error("not a package");
        return false;
    }
    // libarchive passes data it cannot decompress through unchanged; a package
    // is a gzip stream and nothing else.
    if (archive_filter_code(mArchive, 0) != ARCHIVE_FILTER_GZIP)
    {
        error = "not a gzip-compressed package";
        return false;
    }
    return true;
}

std::string PackageArchive::Error(const std::string& fallback) const
{
    const char* text = mArchive ? archive_error_string(mArchive) : nullptr;
    return text && *text ? text : fallback;
}
} // namespace Norvale::Trust
