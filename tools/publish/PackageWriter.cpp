/*
 * Writes packages as gzip-compressed tar archives in restricted pax format. Writer wraps one
 * libarchive write handle on a given descriptor. Opened must be checked first; members then go in
 * through Add, copied from an open file, or AddText, from memory; Close finishes the archive.
 * WritePackage checks the product folder with FindProductFolder and writes the manifest first,
 * then the folder and AddFolder's recursive, name-sorted walk of its content. WriteMembers writes
 * a manifest followed by a list of prepared members, as the delta packages need. Members get owner
 * root with uid and gid 0, and a permission of 0755 or 0644.
 */
#include "tools/trust/UniqueFd.h"
#include "tools/publish/PackageWriter.h"

#include "tools/publish/Json.h"
#include "tools/trust/ProductFolder.h"

#include <archive.h>
#include <archive_entry.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace Norvale::Publish {
namespace {
// Size of the buffer Add copies file content through.
constexpr std::size_t kCopyBufferSize = std::size_t{256} * 1024;

using Fd = Norvale::Trust::UniqueFd;

class Writer
{
public:
    // The gzip option without a timestamp leaves the time out of the gzip header, so the same
    // members give the same bytes. mOpen is true only when every step succeeded.
    explicit Writer(int fd) : mArchive(archive_write_new())
    {
        mOpen = mArchive != nullptr && archive_write_add_filter_gzip(mArchive) == ARCHIVE_OK &&
                archive_write_set_options(mArchive, "gzip:!timestamp") == ARCHIVE_OK &&
                archive_write_set_format_pax_restricted(mArchive) == ARCHIVE_OK &&
                archive_write_open_fd(mArchive, fd) == ARCHIVE_OK;
    }
    ~Writer()
    {
        if (mArchive != nullptr)
            archive_write_free(mArchive);
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    bool Opened(std::string& error) const
    {
        if (!mOpen)
            error = Error("cannot start the package");
        return mOpen;
    }

    // One member: a folder (content null) or a regular file read from `content`.
    bool Add(const std::string& name, const struct stat& info, int content, std::string& error)
    {
        // The entry is freed on every return path by the unique_ptr.
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
        archive_entry_copy_pathname(entry.get(), name.c_str());
        archive_entry_set_uid(entry.get(), 0);
        archive_entry_set_gid(entry.get(), 0);
        archive_entry_copy_uname(entry.get(), "root");
        archive_entry_copy_gname(entry.get(), "root");
        // The file's own modification time is kept; AddText sets none.
        archive_entry_set_mtime(entry.get(), info.st_mtime, 0);
        if (S_ISDIR(info.st_mode))
        {
            archive_entry_set_filetype(entry.get(), AE_IFDIR);
            archive_entry_set_perm(entry.get(), 0755);
            archive_entry_set_size(entry.get(), 0);
        }
        else
        {
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            // Any execute bit gives 0755, otherwise 0644; every other mode bit is dropped.
            archive_entry_set_perm(entry.get(), (info.st_mode & 0111) != 0 ? 0755 : 0644);
            archive_entry_set_size(entry.get(), info.st_size);
        }
        if (archive_write_header(mArchive, entry.get()) != ARCHIVE_OK)
        {
            error = Error("cannot add " + name);
            return false;
        }
        if (S_ISDIR(info.st_mode))
            return true;

        // The size went into the header: exactly that many bytes must follow,
        // or the member is cut and the package damaged.
        std::vector<char> buffer(kCopyBufferSize);
        // Reads are capped at the size already in the header, so a file that grew since fstat is
        // packed cut at that size.
        off_t left = info.st_size;
        while (left > 0)
        {
            const ssize_t got = read(content, buffer.data(), std::min<off_t>(left, static_cast<off_t>(buffer.size())));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
            {
                error = got < 0 ? "cannot read " + name + ": " + std::strerror(errno)
                                : name + " became shorter while it was being packed";
                return false;
            }
            // A short write counts as a failure, since the header promised the full size.
            if (archive_write_data(mArchive, buffer.data(), static_cast<std::size_t>(got)) != got)
            {
                error = Error("cannot write " + name);
                return false;
            }
            left -= got;
        }
        return true;
    }

    // Writes a member whose content is `text`. The size is always text.size(), so a folder member
    // is expected to come with empty text.
    bool AddText(const std::string& name, const std::string& text, std::string& error, bool folder = false,
                 bool executable = false)
    {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
        archive_entry_copy_pathname(entry.get(), name.c_str());
        archive_entry_set_filetype(entry.get(), folder ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(entry.get(), folder || executable ? 0755 : 0644);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(text.size()));
        archive_entry_set_uid(entry.get(), 0);
        archive_entry_set_gid(entry.get(), 0);
        archive_entry_copy_uname(entry.get(), "root");
        archive_entry_copy_gname(entry.get(), "root");
        if (archive_write_header(mArchive, entry.get()) != ARCHIVE_OK ||
            archive_write_data(mArchive, text.data(), text.size()) != static_cast<la_ssize_t>(text.size()))
        {
            error = Error("cannot add " + name);
            return false;
        }
        return true;
    }

    bool Close(std::string& error)
    {
        if (archive_write_close(mArchive) != ARCHIVE_OK)
        {
            error = Error("cannot finish the package");
            return false;
        }
        return true;
    }

private:
    // Appends libarchive's own message when the handle has one.
    std::string Error(const std::string& what) const
    {
        const char* reason = mArchive != nullptr ? archive_error_string(mArchive) : nullptr;
        return reason != nullptr ? what + ": " + reason : what;
    }

    struct archive* mArchive;
    bool mOpen = false;
};

// Adds the content of the folder open at `dirFd`, named `prefix` + entry, in
// name order, folders before what they hold.
bool AddFolder(Writer& writer, int dirFd, const std::string& prefix, std::size_t& files, std::string& error)
{
    // A duplicate is listed, because closedir closes the descriptor it was given, and dirFd is
    // still needed below for openat.
    const int listFd = dup(dirFd);
    DIR* dir = listFd >= 0 ? fdopendir(listFd) : nullptr;
    if (dir == nullptr)
    {
        if (listFd >= 0)
            close(listFd);
        error = "cannot list " + (prefix.empty() ? std::string("the payload") : prefix) + ": " + std::strerror(errno);
        return false;
    }
    std::vector<std::string> names;
    // errno is cleared before each readdir, so the end of the listing (null with errno 0) differs
    // from a failed read.
    errno = 0;
    while (const dirent* entry = readdir(dir))
    {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
        errno = 0;
    }
    const int listError = errno;
    closedir(dir);
    if (listError != 0)
    {
        error = "cannot list " + prefix + ": " + std::strerror(listError);
        return false;
    }
    // Sorting gives byte order, so the archive does not depend on the order the file system
    // returns.
    std::sort(names.begin(), names.end());

    for (const std::string& name : names)
    {
        const std::string member = prefix + name;
        if (prefix.empty() && name == Trust::kManifestName)
        {
            error = "the payload holds " + member + ", the name of the package's own manifest";
            return false;
        }
        // O_NONBLOCK: a fifo must not hold the open; it is refused below.
        Fd fd(openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat info
        {};
        if (fd.Get() < 0)
        {
            // With O_NOFOLLOW, ELOOP means the entry is a symbolic link; fstatat confirms it so
            // the message can say so.
            if (errno == ELOOP && fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(info.st_mode))
                error = member + " is a symbolic link; a package holds only folders and regular files";
            else
                error = "cannot open " + member + ": " + std::strerror(errno);
            return false;
        }
        // fstat on the open descriptor checks the file that will actually be read, not the name
        // again.
        if (fstat(fd.Get(), &info) != 0)
        {
            error = "cannot read " + member + ": " + std::strerror(errno);
            return false;
        }
        if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode))
        {
            error = member + " is neither a folder nor a regular file; a package holds only those";
            return false;
        }
        // Only regular files are refused for setuid or setgid; a folder's bits are replaced by
        // 0755 in Add anyway.
        if ((info.st_mode & (S_ISUID | S_ISGID)) != 0 && S_ISREG(info.st_mode))
        {
            error = member + " has a setuid or setgid bit, which the package installer refuses";
            return false;
        }
        if (S_ISDIR(info.st_mode))
        {
            // The folder member, named with a trailing slash, is written before what it holds;
            // recursion depth follows folder depth.
            if (!writer.Add(member + "/", info, -1, error) || !AddFolder(writer, fd.Get(), member + "/", files, error))
                return false;
        }
        else
        {
            if (!writer.Add(member, info, fd.Get(), error))
                return false;
            // Counts regular files across all levels, for WritePackage's check that the package
            // holds at least one.
            ++files;
        }
    }
    return true;
}
} // namespace

std::string ManifestText(const Trust::Manifest& manifest)
{
    // Built by hand with JsonString: sku "a", version "1" and folder "p" give {"sku": "a",
    // "version": "1", "folder": "p"} and a newline.
    return "{\"sku\": " + JsonString(manifest.sku) + ", \"version\": " + JsonString(manifest.version) +
           ", \"folder\": " + JsonString(manifest.folder) + "}\n";
}

bool FindProductFolder(const std::string& payloadDir, std::string& folder, std::string& error)
{
    // Trailing slashes are stripped first, so "p/" is looked up and returned as "p".
    while (!folder.empty() && folder.back() == '/')
        folder.pop_back();
    const bool given = !folder.empty();
    if (given && !Trust::CheckFolder(folder, error))
        return false;
    const std::vector<std::string> wanted = given ? Trust::FolderParts(folder) : std::vector<std::string>();
    // Held by a unique_ptr, so each level can replace the descriptor and close the previous one.
    // The openat at the bottom runs on the old descriptor before the replacement takes place.
    auto current = std::make_unique<Fd>(open(payloadDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (current->Get() < 0)
    {
        error = "cannot open the payload folder " + payloadDir + ": " + std::strerror(errno);
        return false;
    }
    std::string path;
    for (std::size_t depth = 0;; ++depth)
    {
        // With a given folder, the descent stops once its last part has been entered.
        if (given && depth == wanted.size())
            break;
        const int listFd = dup(current->Get());
        DIR* dir = listFd >= 0 ? fdopendir(listFd) : nullptr;
        if (dir == nullptr)
        {
            if (listFd >= 0)
                close(listFd);
            error = "cannot list the payload: " + std::string(std::strerror(errno));
            return false;
        }
        std::vector<std::string> names;
        while (const dirent* entry = readdir(dir))
        {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(dir);
        std::sort(names.begin(), names.end());
        struct stat info
        {};
        // AT_SYMLINK_NOFOLLOW keeps a symbolic link to a folder from counting as the single
        // folder.
        const bool oneFolder = names.size() == 1 &&
                               fstatat(current->Get(), names[0].c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                               S_ISDIR(info.st_mode);
        if (given)
        {
            const std::string next = path.empty() ? wanted[depth] : path + "/" + wanted[depth];
            // Any name beside the wanted one fails, so the payload must hold nothing outside the
            // path of the given folder.
            for (const auto& name : names)
            {
                if (name != wanted[depth])
                {
                    error = "the payload holds ";
                    if (!path.empty())
                        error += path + "/";
                    error += name;
                    error += ", outside the product folder ";
                    error += folder;
                    return false;
                }
            }
            if (names.empty() || !oneFolder)
            {
                error = "the product folder ";
                error += folder;
                error += " is not a folder of the payload (at ";
                error += next;
                error += ")";
                return false;
            }
        }
        else if (!oneFolder)
        {
            // Without a given folder, the payload's top must hold exactly one folder; deeper down,
            // a level holding anything else ends the descent. A payload holding only "x/y/bin" and
            // "x/y/lib" gives "x/y".
            if (depth == 0)
            {
                error = names.size() == 1 ? "the payload has no product folder: " + names[0] + " lies at its top"
                        : names.empty()   ? "the payload has no product folder: it is empty"
                                          : "the payload has no product folder: its top holds " + names[0] + " and " +
                                              names[1] + "; one folder must hold the whole product";
                return false;
            }
            break;
        }
        if (!path.empty())
            path += '/';
        // In both modes names[0] is the only entry at this point.
        path += names[0];
        current = std::make_unique<Fd>(
            openat(current->Get(), names[0].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (current->Get() < 0)
        {
            error = "cannot open " + path + " in the payload: " + std::strerror(errno);
            return false;
        }
    }
    // The result is written back joined with single slashes, which WritePackage compares with the
    // manifest.
    folder = path;
    return true;
}

bool WritePackage(const std::string& payloadDir, const Trust::Manifest& manifest, int fd, std::string& error)
{
    Fd payload(open(payloadDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (payload.Get() < 0)
    {
        error = "cannot open the payload folder " + payloadDir + ": " + std::strerror(errno);
        return false;
    }
    std::string folder = manifest.folder;
    if (!FindProductFolder(payloadDir, folder, error))
        return false;
    // The manifest must name the folder exactly as the archive will: a manifest folder "p/" is
    // found as "p" and refused here.
    if (folder != manifest.folder)
    {
        error = "the product folder " + manifest.folder + " is not in its plain form " + folder;
        return false;
    }
    Fd product(Trust::OpenFolder(payload.Get(), Trust::FolderParts(folder), false));
    struct stat info
    {};
    if (product.Get() < 0 || fstat(product.Get(), &info) != 0)
    {
        error = "cannot open " + folder + " in the payload: " + std::strerror(errno);
        return false;
    }
    // Any entry with the installer's record name at the top of the product folder is refused,
    // whatever its type.
    if (fstatat(product.Get(), Trust::kRecordName, &info, AT_SYMLINK_NOFOLLOW) == 0)
    {
        error = "the payload holds " + folder + "/" + Trust::kRecordName + ", the name of the installer's own record";
        return false;
    }
    // info is read again from the product folder, because the fstatat probe above may have written
    // into it; the folder member takes its time from here.
    if (fstat(product.Get(), &info) != 0)
    {
        error = "cannot read " + folder + " in the payload: " + std::strerror(errno);
        return false;
    }
    Writer writer(fd);
    // The manifest goes first, then the product folder, then its content.
    if (!writer.Opened(error) || !writer.AddText(Trust::kManifestName, ManifestText(manifest), error) ||
        !writer.Add(folder + "/", info, -1, error))
        return false;
    std::size_t files = 0;
    if (!AddFolder(writer, product.Get(), folder + "/", files, error))
        return false;
    // A payload holding only folders is refused.
    if (files == 0)
    {
        error = "the payload folder " + payloadDir + " holds no file";
        return false;
    }
    return writer.Close(error);
}

// Members are written in the caller's order, folders named with a trailing slash; no checks on
// names or content are made here.
bool WriteMembers(const std::string& manifestText, const std::vector<PackageMember>& members, int fd,
                  std::string& error)
{
    Writer writer(fd);
    if (!writer.Opened(error) || !writer.AddText(Trust::kManifestName, manifestText, error))
        return false;
    for (const auto& member : members)
    {
        if (!writer.AddText(member.folder ? member.name + "/" : member.name, member.bytes, error, member.folder,
                            member.executable))
            return false;
    }
    return writer.Close(error);
}
} // namespace Norvale::Publish
