#pragma once

// A package read through libarchive: a gzip-compressed tar, read with pread
// from its first byte, so the file offset of the descriptor is left alone and
// the same descriptor can be read again.

#include <sys/types.h>

#include <string>
#include <vector>

struct archive;

namespace Norvale::Trust {
class PackageArchive
{
public:
    explicit PackageArchive(int fd);
    ~PackageArchive();
    PackageArchive(const PackageArchive&) = delete;
    PackageArchive& operator=(const PackageArchive&) = delete;

    // Starts reading; false with a reason when the file is not a gzip stream.
    bool Open(std::string& error);
    struct archive* Handle() const { return mArchive; }
    // libarchive's last error, or `fallback` when it has none.
    std::string Error(const std::string& fallback) const;

private:
    static ssize_t Read(struct archive*, void* self, const void** buffer);

    int mFd;
    off_t mOffset = 0;
    std::vector<char> mBuffer;
    struct archive* mArchive = nullptr;
};
} // namespace Norvale::Trust
