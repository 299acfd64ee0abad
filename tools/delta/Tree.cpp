/*
 * Walks a product folder without following symlinks, hashes each regular file, and turns the
 * sorted listing into one SHA-256 tree value. ListTree drives the recursive Walk. Walk gets names
 * from ListNames and file hashes from Sha256OfFile. TreeDigest then formats each entry as a mode,
 * hash and path line and hashes the whole text with Sha256Hex. Anything other than a folder or a
 * regular file stops the walk with a reason.
 */
#include "tools/delta/Tree.h"

#include "tools/trust/ProductFolder.h"
#include "tools/trust/Signing.h"
#include "tools/trust/UniqueFd.h"

#include <openssl/evp.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace Norvale::Delta {
namespace {
using Fd = Trust::UniqueFd;
using Context = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Returns a null context when allocation or digest setup fails. Sha256OfFile reports that as
// false, and Sha256Hex as an empty string.
Context NewSha256()
{
    Context context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        context.reset();
    return context;
}

bool ListNames(int dirFd, std::vector<std::string>& names)
{
    // The duplicate lets closedir close only the copy, never the caller's descriptor. The copy
    // shares the file offset, so the rewind below makes the listing start from the beginning even
    // if the folder was read before.
    const int copy = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    DIR* dir = copy >= 0 ? fdopendir(copy) : nullptr;
    if (dir == nullptr)
    {
        if (copy >= 0)
            close(copy);
        return false;
    }
    rewinddir(dir);
    // readdir returns null both at the end and on error. Only errno, cleared before each call,
    // tells the two apart.
    errno = 0;
    while (const dirent* entry = readdir(dir))
    {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
        errno = 0;
    }
    const bool complete = errno == 0;
    closedir(dir);
    return complete;
}

bool Walk(int dirFd, const std::string& prefix, std::vector<TreeEntry>& entries, std::string& error)
{
    std::vector<std::string> names;
    if (!ListNames(dirFd, names))
    {
        error = "cannot list " + (prefix.empty() ? std::string("the folder") : prefix) + ": " + std::strerror(errno);
        return false;
    }
    for (const auto& name : names)
    {
        // The install record is skipped only at the top level. A file of that name deeper down is
        // listed and hashed like any other.
        if (prefix.empty() && name == Trust::kRecordName)
            continue;
        std::string path = prefix;
        if (!path.empty())
            path += '/';
        path += name;
        struct stat info
        {};
        if (fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        {
            error = "cannot read " + path + ": " + std::strerror(errno);
            return false;
        }
        TreeEntry entry;
        entry.path = path;
        if (S_ISDIR(info.st_mode))
        {
            entry.folder = true;
            entries.push_back(entry);
            // O_NOFOLLOW makes the open fail, rather than lead elsewhere, if the folder was
            // swapped for a symlink after fstatat.
            Fd sub(openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.Get() < 0)
            {
                error = "cannot open " + path + ": " + std::strerror(errno);
                return false;
            }
            if (!Walk(sub.Get(), path, entries, error))
                return false;
            continue;
        }
        if (!S_ISREG(info.st_mode))
        {
            error = path + " is neither a folder nor a regular file";
            return false;
        }
        // O_NONBLOCK keeps the open from hanging should the name have become a FIFO since fstatat.
        Fd file(openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (file.Get() < 0 || !Sha256OfFile(file.Get(), entry.sha256, entry.size))
        {
            error = "cannot read " + path + ": " + std::strerror(errno);
            return false;
        }
        // Any execute bit counts, so modes 0700 and 0755 both list as 755.
        entry.executable = (info.st_mode & 0111) != 0;
        entries.push_back(entry);
    }
    return true;
}
} // namespace

bool ListTree(int dirFd, std::vector<TreeEntry>& entries, std::string& error)
{
    entries.clear();
    if (!Walk(dirFd, "", entries, error))
        return false;
    // Sorting by the whole path, not by walk order, gives the canonical order. For example, "a-b"
    // sorts before "a/c" because '-' is 0x2D and '/' is 0x2F, even though the walk puts a folder's
    // children right after the folder.
    std::sort(entries.begin(), entries.end(), [](const TreeEntry& a, const TreeEntry& b) { return a.path < b.path; });
    return true;
}

std::string TreeDigest(const std::vector<TreeEntry>& entries)
{
    std::string listing;
    for (const auto& entry : entries)
    {
        // A plain file gives a line like "644 <hex> lib/x.so", and a folder gives "755 - lib".
        listing += entry.folder || entry.executable ? "755 " : "644 ";
        listing += entry.folder ? "-" : entry.sha256;
        listing += " " + entry.path + "\n";
    }
    return Sha256Hex(listing);
}

bool HashTree(int dirFd, std::string& digest, std::string& error)
{
    std::vector<TreeEntry> entries;
    if (!ListTree(dirFd, entries, error))
        return false;
    digest = TreeDigest(entries);
    return true;
}

std::string Sha256Hex(const std::string& bytes)
{
    Context context = NewSha256();
    if (!context)
        return std::string();
    EVP_DigestUpdate(context.get(), bytes.data(), bytes.size());
    return Trust::FinishDigestHex(context.get());
}

bool Sha256OfFile(int fd, std::string& hex, uint64_t& size)
{
    Context context = NewSha256();
    if (!context)
        return false;
    std::vector<char> buffer(std::size_t{256} * 1024);
    off_t offset = 0;
    while (true)
    {
        // pread with an explicit offset reads from 0 whatever the descriptor's position, and
        // leaves that position unchanged. On EINTR it retries the same offset.
        const ssize_t got = pread(fd, buffer.data(), buffer.size(), offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            break;
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got));
        offset += got;
    }
    // The size is the count of bytes actually read, which is exactly what was hashed.
    size = static_cast<uint64_t>(offset);
    hex = Trust::FinishDigestHex(context.get());
    return true;
}

} // namespace Norvale::Delta
