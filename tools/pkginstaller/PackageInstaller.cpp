// norvale-pkginstaller: the package installer of the Linux installer layer.
//
//   norvale-pkginstaller [-verboseR|-verbose] -target ROOT -pkg PACKAGE
//
// A package is a gzip-compressed tar whose first member is its manifest
// (tools/trust/Manifest.h, never installed), followed by the product's files
// named relative to the target root. It runs as root, so it trusts nothing in
// the package or the target:
// - only folders and regular files are installed, as plain 0755 folders and
//   0644/0755 files owned by whoever runs it; symlinks, hard links, devices,
//   fifos, sockets, setuid and setgid bits, absolute names and ".." refuse
//   the whole package, and so does a damaged or truncated one;
// - the files are extracted into a 0700 staging folder inside ROOT, every
//   member's path in the target is checked (no symlink on the way, no folder
//   replaced by a file or the other way round), and only then is the result
//   renamed into place, relative to folders opened without following links;
// - the staging folder is removed in every case.
// ROOT is created when missing (its parent must exist) and must not be a
// symlink. Status: 0 once every file is in place, 1 on failure ("installer: "
// and the reason on standard error), 2 on bad arguments. No shell and no
// other program is run.

#include "tools/trust/UniqueFd.h"
#include "tools/delta/Apply.h"
#include "tools/trust/Manifest.h"
#include "tools/trust/PackageArchive.h"
#include "tools/trust/StrictJson.h"

#include <nlohmann/json.hpp>
#include <zstd.h>

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {
using Norvale::Trust::PackageArchive;

std::string gProgram = "norvale-pkginstaller";
bool gVerbose = false;

// Ends the install: main prints "installer: " and the reason, and the
// destructors on the way remove the staging tree.
struct Refused : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

[[noreturn]] void Fail(const std::string& reason)
{
    throw Refused(reason);
}

std::string SystemError(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

void Say(const std::string& line)
{
    if (gVerbose)
        std::cout << "installer: " << line << std::endl;
}

using Fd = Norvale::Trust::UniqueFd;

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// ---------------------------------------------------------------------------
// Members

enum class Kind
{
    File,
    Folder
};

struct Member
{
    std::vector<std::string> parts; // the name split at "/", without "." and empty parts
    Kind kind = Kind::File;
    bool executable = false;

    std::string Path() const
    {
        std::string path;
        for (const auto& part : parts)
            path += (path.empty() ? "" : "/") + part;
        return path;
    }
};

// Everything a member may be refused for by its header alone.
class MemberRules
{
public:
    explicit MemberRules(const std::string& package) : mPackage(package) {}

    Member Check(archive_entry* entry)
    {
        const char* raw = archive_entry_pathname(entry);
        if (!raw || !*raw)
            Fail(mPackage + " holds a member without a name");
        const std::string name = raw;
        if (archive_entry_hardlink(entry))
            Fail(mPackage + " holds a hard link: " + name);
        const mode_t type = archive_entry_filetype(entry);
        if (type == AE_IFLNK || archive_entry_symlink(entry))
            Fail(mPackage + " holds a symlink: " + name);
        if (type == AE_IFCHR || type == AE_IFBLK)
            Fail(mPackage + " holds a device node: " + name);
        if (type == AE_IFIFO)
            Fail(mPackage + " holds a fifo: " + name);
        if (type == AE_IFSOCK)
            Fail(mPackage + " holds a socket: " + name);
        if (type != AE_IFREG && type != AE_IFDIR)
            Fail(mPackage + " holds a member that is neither a file nor a folder: " + name);
        const mode_t mode = archive_entry_mode(entry);
        if (mode & (S_ISUID | S_ISGID))
            Fail(mPackage + " holds a setuid or setgid member: " + name);
        if (name.front() == '/')
            Fail(mPackage + " holds a file outside the target: " + name);

        Member member;
        member.kind = type == AE_IFDIR ? Kind::Folder : Kind::File;
        member.executable = (mode & 0111) != 0;
        std::size_t start = 0;
        while (start <= name.size())
        {
            const std::size_t slash = std::min(name.find('/', start), name.size());
            const std::string part = name.substr(start, slash - start);
            if (part == "..")
                Fail(mPackage + " holds a file outside the target: " + name);
            if (!part.empty() && part != ".")
                member.parts.push_back(part);
            start = slash + 1;
        }
        if (member.parts.empty())
        {
            // "./": the target itself, which stays as it is.
            if (member.kind == Kind::File)
                Fail(mPackage + " holds a file in place of the target: " + name);
            return member;
        }

        // Inside the package too, a name is a file or a folder, not both.
        std::string path;
        for (std::size_t i = 0; i < member.parts.size(); ++i)
        {
            path += (i ? "/" : "") + member.parts[i];
            const Kind kind = i + 1 < member.parts.size() ? Kind::Folder : member.kind;
            const auto [known, added] = mKinds.emplace(path, kind);
            if (!added && known->second != kind)
                Fail(mPackage + " holds " + path + " both as a file and as a folder");
        }
        return member;
    }

private:
    std::string mPackage;
    std::map<std::string, Kind> mKinds;
};

// Reads a package member by member: the manifest first (skipped), then each
// checked member, then the end. Anything else is damage.
class MemberReader
{
public:
    MemberReader(int fd, const std::string& package) : mArchive(fd), mPackage(package), mRules(package)
    {
        std::string error;
        if (!mArchive.Open(error))
            Fail(mPackage + " is damaged: " + error);
        archive_entry* entry = nullptr;
        if (archive_read_next_header(mArchive.Handle(), &entry) != ARCHIVE_OK ||
            std::strcmp(archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "",
                        Norvale::Trust::kManifestName) != 0)
            Fail(mPackage + " is damaged: " + mArchive.Error("no manifest"));
        DrainData();
    }

    // The next member, or false at the end of the package.
    bool Next(Member& member)
    {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(mArchive.Handle(), &entry);
        if (status == ARCHIVE_EOF)
            return false;
        if (status != ARCHIVE_OK)
            Fail(mPackage + " is damaged: " + mArchive.Error("unreadable member"));
        member = mRules.Check(entry);
        return true;
    }

    // The data of the current member, piece by piece; false at its end.
    bool ReadData(std::string& piece)
    {
        piece.resize(64 * 1024);
        const la_ssize_t got = archive_read_data(mArchive.Handle(), piece.data(), piece.size());
        if (got < 0)
            Fail(mPackage + " is damaged: " + mArchive.Error("unreadable data"));
        piece.resize(static_cast<std::size_t>(got));
        return got > 0;
    }

    void DrainData()
    {
        std::string piece;
        while (ReadData(piece))
        {
        }
    }

private:
    PackageArchive mArchive;
    std::string mPackage;
    MemberRules mRules;
};

// The tar reader stops at the archive's end marker and libarchive does not
// check gzip's own checksum, so a package cut or changed after the marker would
// pass. zlib reads the whole stream and checks its CRC and length.
void CheckGzipStream(int fd, const std::string& package)
{
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
        Fail("out of memory");
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&stream, inflateEnd);
    std::vector<unsigned char> in(64 * 1024);
    std::vector<unsigned char> out(256 * 1024);
    off_t offset = 0;
    int status = Z_OK;
    while (status != Z_STREAM_END)
    {
        const ssize_t got = pread(fd, in.data(), in.size(), offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            Fail(SystemError("cannot read " + package));
        if (got == 0)
            Fail(package + " is damaged: it ends before its compressed stream does");
        offset += got;
        stream.next_in = in.data();
        stream.avail_in = static_cast<uInt>(got);
        while (stream.avail_in > 0 && status != Z_STREAM_END)
        {
            stream.next_out = out.data();
            stream.avail_out = static_cast<uInt>(out.size());
            status = inflate(&stream, Z_NO_FLUSH);
            if (status != Z_OK && status != Z_STREAM_END)
                Fail(package + " is damaged: " + (stream.msg ? stream.msg : "bad compressed data"));
        }
    }
    char extra = 0;
    if (stream.avail_in > 0 || pread(fd, &extra, 1, offset) > 0)
        Fail(package + " is damaged: it holds data after its compressed stream");
}

// ---------------------------------------------------------------------------
// Staging and moving

// A 0700 folder inside the target root, removed with its content when it
// goes, by descriptors only.
class StagingTree
{
public:
    explicit StagingTree(int rootFd) : mRootFd(rootFd)
    {
        for (int attempt = 0; attempt < 16 && mFd < 0; ++attempt)
        {
            unsigned char random[8];
            if (getrandom(random, sizeof random, 0) != sizeof random)
                Fail(SystemError("cannot name a staging folder"));
            char name[64];
            std::snprintf(name, sizeof name, ".norvale-staging-%02x%02x%02x%02x%02x%02x%02x%02x", random[0], random[1],
                          random[2], random[3], random[4], random[5], random[6], random[7]);
            if (mkdirat(mRootFd, name, 0700) != 0)
            {
                if (errno == EEXIST)
                    continue;
                Fail(SystemError("cannot create a staging folder in the target"));
            }
            mFd = openat(mRootFd, name, kDirFlags);
            if (mFd < 0 || fstat(mFd, &mInfo) != 0)
            {
                const std::string reason = SystemError("cannot open the staging folder " + std::string(name));
                if (mFd >= 0)
                    close(mFd);
                mFd = -1;
                unlinkat(mRootFd, name, AT_REMOVEDIR);
                Fail(reason);
            }
            mName = name;
        }
        if (mFd < 0)
            Fail("cannot create a staging folder in the target");
    }

    ~StagingTree()
    {
        if (mName.empty())
            return;
        if (mFd >= 0)
        {
            RemoveContents(mFd);
            close(mFd);
        }
        // Only the folder made here, should something else have taken its name.
        struct stat now
        {};
        if (fstatat(mRootFd, mName.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == mInfo.st_dev &&
            now.st_ino == mInfo.st_ino)
            unlinkat(mRootFd, mName.c_str(), AT_REMOVEDIR);
    }

    StagingTree(const StagingTree&) = delete;
    StagingTree& operator=(const StagingTree&) = delete;

    int Get() const { return mFd; }
    const std::string& Name() const { return mName; }

private:
    static void RemoveContents(int dirFd)
    {
        std::vector<std::string> names;
        ListFolder(dirFd, names);
        for (const auto& name : names)
        {
            struct stat info
            {};
            if (fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (S_ISDIR(info.st_mode))
            {
                Fd sub(openat(dirFd, name.c_str(), kDirFlags));
                if (sub.Get() >= 0)
                    RemoveContents(sub.Get());
                unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
            }
            else
            {
                unlinkat(dirFd, name.c_str(), 0);
            }
        }
    }

public:
    // The names in a folder, sorted; false when it cannot be read.
    static bool ListFolder(int dirFd, std::vector<std::string>& names)
    {
        names.clear();
        const int copy = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0)
            return false;
        DIR* dir = fdopendir(copy);
        if (!dir)
        {
            close(copy);
            return false;
        }
        rewinddir(dir);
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
        std::sort(names.begin(), names.end());
        return complete;
    }

private:
    int mRootFd;
    std::string mName;
    int mFd = -1;
    struct stat mInfo
    {};
};

// Walks the staging tree beside the target. Checking: every path must meet
// only real folders in the target, and no folder may take a file's place or
// the other way round. Moving: a new file or folder is renamed into place, an
// existing folder is entered. The target is only ever reached through
// descriptors opened without following symlinks, so a symlink swapped in
// between the check and the move makes the move fail instead of leading
// elsewhere.
class Mover
{
public:
    Mover(const std::string& package, const std::string& target) : mPackage(package), mTarget(target) {}

    void Walk(int stagingFd, int targetFd, const std::string& prefix, bool move)
    {
        std::vector<std::string> names;
        if (!StagingTree::ListFolder(stagingFd, names))
            Fail(SystemError("cannot read the staging folder"));
        for (const auto& name : names)
        {
            const std::string path = prefix.empty() ? name : prefix + "/" + name;
            struct stat staged
            {};
            if (fstatat(stagingFd, name.c_str(), &staged, AT_SYMLINK_NOFOLLOW) != 0 ||
                !(S_ISDIR(staged.st_mode) || S_ISREG(staged.st_mode)))
                Fail("the staging folder holds an unexpected " + path);
            struct stat existing
            {};
            const bool exists = fstatat(targetFd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
            if (!exists && errno != ENOENT)
                Fail(SystemError("cannot read " + mTarget + "/" + path));
            if (exists && S_ISLNK(existing.st_mode))
                Fail(mPackage + " would write through the symlink " + path + " in the target");
            if (S_ISDIR(staged.st_mode))
            {
                if (exists && !S_ISDIR(existing.st_mode))
                    Fail(mPackage + " would replace the file " + path + " in the target with a folder");
                if (exists)
                {
                    Fd stagedSub(openat(stagingFd, name.c_str(), kDirFlags));
                    Fd targetSub(openat(targetFd, name.c_str(), kDirFlags));
                    if (stagedSub.Get() < 0)
                        Fail(SystemError("cannot open the staged folder " + path));
                    if (targetSub.Get() < 0)
                        Fail(SystemError("cannot enter " + mTarget + "/" + path + " without following a link"));
                    Walk(stagedSub.Get(), targetSub.Get(), path, move);
                }
                else if (move && renameat2(stagingFd, name.c_str(), targetFd, name.c_str(), RENAME_NOREPLACE) != 0)
                {
                    Fail(SystemError("cannot move " + path + " into " + mTarget));
                }
            }
            else
            {
                if (exists && S_ISDIR(existing.st_mode))
                    Fail(mPackage + " would replace the folder " + path + " in the target with a file");
                if (move && renameat(stagingFd, name.c_str(), targetFd, name.c_str()) != 0)
                    Fail(SystemError("cannot move " + path + " into " + mTarget));
            }
        }
    }

private:
    std::string mPackage;
    std::string mTarget;
};

// ---------------------------------------------------------------------------

struct Options
{
    std::string target;
    std::string package;
};

int Usage()
{
    std::cerr << "usage: " << gProgram << " [-verboseR] -target ROOT -pkg PACKAGE" << std::endl;
    return 2;
}

bool ParseArguments(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "-verboseR" || arg == "-verbose")
            gVerbose = true;
        else if ((arg == "-target" || arg == "-pkg") && i + 1 < argc)
            (arg == "-target" ? options.target : options.package) = argv[++i];
        else
            return false;
    }
    return !options.target.empty() && !options.package.empty();
}

// The whole package, read before anything is written: its compressed stream,
// its manifest and every member's header and data.
void CheckPackage(int fd, const std::string& package, Norvale::Trust::Manifest& manifest)
{
    CheckGzipStream(fd, package);
    std::string error;
    if (!Norvale::Trust::ReadManifest(fd, manifest, error))
        Fail(package + " is refused: " + error);
    if (manifest.isDelta)
    {
        // A delta may only remove files; its members are checked against the manifest as they are applied.
        MemberReader reader(fd, package);
        Member member;
        while (reader.Next(member))
            reader.DrainData();
        return;
    }
    MemberReader reader(fd, package);
    Member member;
    bool any = false;
    while (reader.Next(member))
    {
        reader.DrainData();
        any = any || !member.parts.empty();
    }
    if (!any)
        Fail(package + " is empty");
}

// The target root: created when missing, never a symlink.
int OpenTarget(const std::string& target)
{
    if (mkdir(target.c_str(), 0755) != 0 && errno != EEXIST)
        Fail(SystemError("cannot create the target " + target));
    const int fd = open(target.c_str(), kDirFlags);
    if (fd < 0)
    {
        if (errno == ELOOP || errno == ENOTDIR)
            Fail("the target " + target + " is not a folder (a symlink is not followed)");
        Fail(SystemError("cannot open the target " + target));
    }
    return fd;
}

// Extracts the members into the staging folder with libarchive's own guards
// on, as plain files and folders with fresh modes.
void Extract(int packageFd, const std::string& package, int stagingFd)
{
    if (fchdir(stagingFd) != 0)
        Fail(SystemError("cannot enter the staging folder"));
    std::unique_ptr<archive, int (*)(archive*)> disk(archive_write_disk_new(), archive_write_free);
    if (!disk)
        Fail("out of memory");
    archive_write_disk_set_options(disk.get(), ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                   ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(), archive_entry_free);
    MemberReader reader(packageFd, package);
    Member member;
    std::string piece;
    while (reader.Next(member))
    {
        if (member.parts.empty())
        {
            reader.DrainData();
            continue;
        }
        archive_entry_clear(entry.get());
        archive_entry_set_pathname(entry.get(), member.Path().c_str());
        const bool folder = member.kind == Kind::Folder;
        archive_entry_set_filetype(entry.get(), folder ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(entry.get(), folder || member.executable ? 0755 : 0644);
        if (archive_write_header(disk.get(), entry.get()) != ARCHIVE_OK)
            Fail("cannot stage " + member.Path() + ": " + archive_error_string(disk.get()));
        while (reader.ReadData(piece))
        {
            if (folder)
                continue;
            if (archive_write_data(disk.get(), piece.data(), piece.size()) != static_cast<la_ssize_t>(piece.size()))
                Fail("cannot stage " + member.Path() + ": " + archive_error_string(disk.get()));
        }
        if (archive_write_finish_entry(disk.get()) != ARCHIVE_OK)
            Fail("cannot stage " + member.Path() + ": " + archive_error_string(disk.get()));
    }
    if (archive_write_close(disk.get()) != ARCHIVE_OK)
        Fail(std::string("cannot stage the package: ") + archive_error_string(disk.get()));
    if (chdir("/") != 0)
        Fail(SystemError("cannot leave the staging folder"));
}

// The product folder `folder` below the target, entered part by part without following a link.
int OpenProductFolder(int rootFd, const std::string& folder, std::string& leaf, Fd& parent)
{
    int current = fcntl(rootFd, F_DUPFD_CLOEXEC, 0);
    std::size_t start = 0;
    while (current >= 0)
    {
        const std::size_t slash = std::min(folder.find('/', start), folder.size());
        leaf = folder.substr(start, slash - start);
        const int next = openat(current, leaf.c_str(), kDirFlags);
        if (slash == folder.size())
        {
            parent.Reset(current);
            return next;
        }
        close(current);
        current = next;
        start = slash + 1;
    }
    return -1;
}

// The live folder's record: the release installed there, as {"sku", "version", "sha256"}.
bool ReadRecord(int folderFd, std::string& sku, std::string& version)
{
    Fd fd(openat(folderFd, Norvale::Delta::kRecordName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.Get() < 0)
        return false;
    std::string text(4096, '\0');
    const ssize_t got = read(fd.Get(), text.data(), text.size());
    if (got <= 0 || static_cast<std::size_t>(got) >= text.size())
        return false;
    text.resize(static_cast<std::size_t>(got));
    nlohmann::json record;
    std::string error;
    if (!Norvale::Trust::ParseStrictJson(text, record, error) || !record.is_object() || !record.contains("sku") ||
        !record["sku"].is_string() || !record.contains("version") || !record["version"].is_string())
        return false;
    sku = record["sku"].get<std::string>();
    version = record["version"].get<std::string>();
    return true;
}

std::string PackageSha256(int fd)
{
    std::string hex;
    uint64_t size = 0;
    if (!Norvale::Delta::Sha256OfFile(fd, hex, size))
        Fail(SystemError("cannot read the package"));
    return hex;
}

// A delta: the live product folder must be the delta's base; the new folder is built beside it
// from the live one and the members, checked against the manifest's tree, and exchanged with
// the live folder in one step. The live folder is left as it was on any refusal.
int InstallDelta(int packageFd, const std::string& package, const Norvale::Trust::Manifest& manifest, int rootFd,
                 const std::string& target)
{
    const Norvale::Trust::DeltaManifest& delta = manifest.delta;
    std::string leaf;
    Fd parent;
    Fd live(OpenProductFolder(rootFd, manifest.folder, leaf, parent));
    if (live.Get() < 0)
        Fail(std::string(Norvale::Delta::kBaseDiffers) + ": " + target + "/" + manifest.folder + " is not installed");
    std::string sku;
    std::string version;
    if (!ReadRecord(live.Get(), sku, version) || sku != manifest.sku || version != delta.baseVersion)
        Fail(std::string(Norvale::Delta::kBaseDiffers) + ": " + target + "/" + manifest.folder + " does not hold " +
             manifest.sku + " " + delta.baseVersion);
    Say("Installing at base path " + target + " from " + delta.baseVersion);
    Say("PHASE:Installing files");

    StagingTree staging(parent.Get());
    if (mkdirat(staging.Get(), "new", 0755) != 0)
        Fail(SystemError("cannot create the new folder"));
    Fd fresh(openat(staging.Get(), "new", kDirFlags));
    if (fresh.Get() < 0)
        Fail(SystemError("cannot open the new folder"));
    Norvale::Delta::DeltaBuilder builder(delta, live.Get(), fresh.Get());
    std::string error;
    if (!builder.CheckBase(error))
        Fail(error);

    MemberReader reader(packageFd, package);
    Member member;
    std::string piece;
    std::string frame;
    const uint64_t limit = ZSTD_compressBound(Norvale::Trust::kMaxDeltaFileSize);
    while (reader.Next(member))
    {
        if (member.parts.empty())
        {
            reader.DrainData();
            continue;
        }
        if (member.kind == Kind::Folder)
        {
            reader.DrainData();
            if (!builder.AddFolder(member.Path(), error))
                Fail(error);
            continue;
        }
        frame.clear();
        while (reader.ReadData(piece))
        {
            if (frame.size() + piece.size() > limit)
                Fail(package + " holds a member larger than its bound: " + member.Path());
            frame += piece;
        }
        if (!builder.AddFile(member.Path(), member.executable, frame, error))
            Fail(error);
    }
    if (!builder.Finish(error))
        Fail(error);

    const std::string record =
        nlohmann::json{{"sku", manifest.sku}, {"version", manifest.version}, {"sha256", PackageSha256(packageFd)}}
            .dump() +
        "\n";
    {
        Fd out(openat(fresh.Get(), Norvale::Delta::kRecordName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0644));
        if (out.Get() < 0 || !Norvale::Trust::WriteAll(out.Get(), record))
            Fail(SystemError("cannot write the install record"));
    }
    // Everything staged reaches the disk before the one step that makes it live.
    if (syncfs(fresh.Get()) != 0)
        Fail(SystemError("cannot flush the new folder"));
    if (renameat2(staging.Get(), "new", parent.Get(), leaf.c_str(), RENAME_EXCHANGE) != 0)
        Fail(SystemError("cannot exchange " + target + "/" + manifest.folder));
    fsync(parent.Get());
    Say("%100.000000");
    Say("The install was successful.");
    return 0;
}

int Install(const Options& options)
{
    // Plain modes: what the package asks for is not what it gets.
    umask(022);
    const std::string& package = options.package;
    const std::string& target = options.target;

    Fd packageFd(open(package.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info
    {};
    if (packageFd.Get() < 0 || fstat(packageFd.Get(), &info) != 0 || !S_ISREG(info.st_mode))
        Fail(package + " is not a package file");
    const std::size_t slash = package.find_last_of('/');
    Say("Package name is " + (slash == std::string::npos ? package : package.substr(slash + 1)));

    Norvale::Trust::Manifest manifest;
    CheckPackage(packageFd.Get(), package, manifest);

    Fd rootFd(OpenTarget(target));
    if (manifest.isDelta)
        return InstallDelta(packageFd.Get(), package, manifest, rootFd.Get(), target);
    Say("Installing at base path " + target);
    Say("PHASE:Installing files");
    {
        StagingTree staging(rootFd.Get());
        Extract(packageFd.Get(), package, staging.Get());
        Mover mover(package, target);
        mover.Walk(staging.Get(), rootFd.Get(), "", false);
        mover.Walk(staging.Get(), rootFd.Get(), "", true);
    }
    Say("%100.000000");
    Say("The install was successful.");
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc > 0 && argv[0])
    {
        const std::string self = argv[0];
        gProgram = self.substr(self.find_last_of('/') + 1);
    }
    Options options;
    if (!ParseArguments(argc, argv, options))
        return Usage();
    try
    {
        return Install(options);
    }
    catch (const std::exception& failure)
    {
        std::cout.flush();
        std::cerr << "installer: " << failure.what() << std::endl;
        return 1;
    }
}
