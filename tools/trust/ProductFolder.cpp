/*
 * Implements the product-folder helpers: the record text, the folder-path rules, and folder
 * walking and removal through descriptors only. A folder string is checked by CheckFolder, split
 * by FolderParts and opened part by part by OpenFolder with O_NOFOLLOW. ReadRecordIn builds on
 * OpenFolder to read a record of at most 4096 bytes. RemoveTree and RemoveLeftovers delete staging
 * siblings entry by entry, and count an entry that is already gone as removed.
 */
#include "tools/trust/ProductFolder.h"

#include "tools/publish/Json.h"
#include "tools/trust/Manifest.h"
#include "tools/trust/UniqueFd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

namespace Norvale::Trust {
namespace {
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool ListFolder(int dirFd, std::vector<std::string>& names)
{
    names.clear();
    // fdopendir takes over the descriptor it is given and closedir closes it, so the listing works
    // on a duplicate and the caller's dirFd stays open. The duplicate shares the folder's read
    // position, which is why rewinddir starts from the first entry.
    const int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return false;
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr)
    {
        ::close(copy);
        return false;
    }
    ::rewinddir(dir);
    // readdir returns null both at the end and on an error. Clearing errno before each call tells
    // the two apart: only a non-zero errno after the loop marks the listing as incomplete.
    errno = 0;
    while (const dirent* entry = ::readdir(dir))
    {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
        errno = 0;
    }
    const bool complete = errno == 0;
    ::closedir(dir);
    return complete;
}

bool IsHex64(const std::string& text)
{
    // Lowercase hex only, so an uppercase digest is refused.
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}
} // namespace

std::string RecordText(const InstalledRecord& record)
{
    using Publish::JsonString;
    return "{\"sku\": " + JsonString(record.sku) + ", \"version\": " + JsonString(record.version) +
           ", \"sha256\": " + JsonString(record.sha256) + "}\n";
}

bool ParseRecord(const std::string& text, InstalledRecord& record, std::string& error)
{
    std::map<std::string, std::string> members;
    std::string ignored;
    // The parser's own reason is dropped, and every failure there gets the same message.
    if (!ReadFlatJsonObject(text, members, ignored))
    {
        error = "not a JSON object of strings";
        return false;
    }
    const auto sku = members.find("sku");
    const auto version = members.find("version");
    const auto sha256 = members.find("sha256");
    // Exactly three members. An extra key refuses the record, as does an empty SKU, a version that
    // VersionNumber reads as 0, or a digest that is not 64 lowercase hex digits.
    if (members.size() != 3 || sku == members.end() || version == members.end() || sha256 == members.end() ||
        sku->second.empty() || VersionNumber(version->second) == 0 || !IsHex64(sha256->second))
    {
        error = "not a record of an install (sku, version, sha256)";
        return false;
    }
    record = InstalledRecord{sku->second, version->second, sha256->second};
    return true;
}

bool CheckFolder(const std::string& folder, std::string& error)
{
    if (folder.empty())
    {
        error = "the product folder is empty: a product's files must lie in a folder below the target";
        return false;
    }
    for (const char c : folder)
    {
        // Refuses bytes 0x00–0x1f and 0x7f. Bytes at or above 0x80 pass, because the cast to
        // unsigned char keeps them above 0x20.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
        {
            error = "the product folder holds a control character";
            return false;
        }
    }
    for (const auto& part : FolderParts(folder))
    {
        // compare(0, 8, ".norvale") matches any part that starts with it, such as
        // ".norvale-staging-x", so no part can take the record, manifest or staging names.
        if (part.empty() || part == "." || part == ".." || part.compare(0, 8, ".norvale") == 0)
        {
            error = "the product folder \"" + folder + "\" is not a plain relative path (no \"/\" at either end, " +
                    "no empty, \".\", \"..\" or \".norvale\" part)";
            return false;
        }
    }
    return true;
}

std::vector<std::string> FolderParts(const std::string& folder)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Empty parts are kept so that CheckFolder can refuse them: "a//b" gives {"a", "", "b"}, "a/"
    // gives {"a", ""} and "" gives {""}. The <= lets the loop emit the empty part after a trailing
    // slash.
    while (start <= folder.size())
    {
        const std::size_t slash = std::min(folder.find('/', start), folder.size());
        parts.push_back(folder.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

bool FoldersOverlap(const std::string& a, const std::string& b)
{
    // Tests the shorter string as a prefix of the longer one, on a "/" boundary. "a/b" and "a"
    // overlap; "ab" and "a" do not, because longer[1] is 'b'.
    const std::string& shorter = a.size() <= b.size() ? a : b;
    const std::string& longer = a.size() <= b.size() ? b : a;
    return longer.compare(0, shorter.size(), shorter) == 0 &&
           (longer.size() == shorter.size() || longer[shorter.size()] == '/');
}

int OpenFolder(int rootFd, const std::vector<std::string>& parts, bool create)
{
    // Works on a duplicate so each step can close its current descriptor without touching rootFd;
    // a failed dup is caught at the top of the loop. With no parts, the duplicate itself is
    // returned.
    int current = ::fcntl(rootFd, F_DUPFD_CLOEXEC, 0);
    for (const auto& part : parts)
    {
        if (current < 0)
            return -1;
        bool made = false;
        if (create)
        {
            // EEXIST is not an error here, since the folder may already be there. The openat below
            // then refuses it if it is a symlink (ELOOP) or a file (ENOTDIR).
            made = ::mkdirat(current, part.c_str(), 0755) == 0;
            if (!made && errno != EEXIST)
            {
                const int saved = errno;
                ::close(current);
                errno = saved;
                return -1;
            }
        }
        const int next = ::openat(current, part.c_str(), kDirFlags);
        // errno is saved before the close calls, which may change it, so a failed openat reaches
        // the caller with its own errno.
        const int saved = errno;
        // A folder made here reaches the disk with its name before anything is put in it.
        if (made && next >= 0 && (::fsync(next) != 0 || ::fsync(current) != 0))
        {
            const int flushError = errno;
            ::close(next);
            ::close(current);
            errno = flushError;
            return -1;
        }
        ::close(current);
        errno = saved;
        current = next;
    }
    return current;
}

bool ReadRecordIn(int rootFd, const std::string& folder, InstalledRecord& record, bool& present, std::string& error)
{
    present = false;
    const UniqueFd dir(OpenFolder(rootFd, FolderParts(folder), false));
    if (dir.Get() < 0)
    {
        // ENOENT means there is no folder or no record, which is success with present false. Any
        // other error, such as ELOOP, is a failure.
        if (errno == ENOENT)
            return true;
        error = "cannot open " + folder + ": " + std::strerror(errno);
        return false;
    }
    // O_NONBLOCK keeps the open from hanging on a FIFO; fstat then refuses anything that is not a
    // regular file.
    const UniqueFd file(::openat(dir.Get(), kRecordName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.Get() < 0)
    {
        if (errno == ENOENT)
            return true;
        error = "cannot open the record of " + folder + ": " + std::strerror(errno);
        return false;
    }
    struct stat info
    {};
    if (::fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > 4096)
    {
        error = "the record of " + folder + " is not a small regular file";
        return false;
    }
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    // One pread from offset 0 must return the whole size. A short read is a failure and is not
    // retried.
    if (::pread(file.Get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
    {
        error = "cannot read the record of " + folder;
        return false;
    }
    if (!ParseRecord(text, record, error))
    {
        error = "the record of " + folder + ": " + error;
        return false;
    }
    present = true;
    return true;
}

bool RemoveTree(int dirFd, const std::string& name)
{
    struct stat info
    {};
    // AT_SYMLINK_NOFOLLOW makes a symlink count as a non-folder, so it is unlinked itself and
    // never followed.
    if (::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(info.st_mode))
        return ::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT;
    // Another remover of the same leftover may take any entry first: what is gone counts as removed.
    bool removed = true;
    {
        // The descriptor lives in its own block so that it is closed before unlinkat removes the
        // now-empty folder.
        const UniqueFd sub(::openat(dirFd, name.c_str(), kDirFlags));
        if (sub.Get() < 0)
            return errno == ENOENT;
        std::vector<std::string> names;
        if (!ListFolder(sub.Get(), names))
            return false;
        for (const auto& entry : names)
            removed = RemoveTree(sub.Get(), entry) && removed;
    }
    return (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) && removed;
}

bool RemoveLeftovers(int dirFd, std::vector<std::string>& removed)
{
    std::vector<std::string> names;
    if (!ListFolder(dirFd, names))
        return false;
    bool all = true;
    for (const auto& name : names)
    {
        // Only names that start with kStagingPrefix are touched; product folders beside them are
        // left alone.
        if (name.compare(0, std::strlen(kStagingPrefix), kStagingPrefix) != 0)
            continue;
        if (RemoveTree(dirFd, name))
            removed.push_back(name);
        else
            all = false;
    }
    // The folder is flushed only when something was removed, so the removals reach the disk. A
    // failed flush fails the call even if every entry went.
    if (!removed.empty() && ::fsync(dirFd) != 0)
        return false;
    return all;
}
} // namespace Norvale::Trust
