// norvale-pkginstaller: the package installer of the Linux installer layer.
//
//   norvale-pkginstaller [-verboseR|-verbose] -target ROOT -pkg PACKAGE
//
// A package is a gzip-compressed tar whose first member is its manifest
// (tools/trust/Manifest.h, never installed), followed by the product's files
// named relative to the target root, every one inside the product folder the
// manifest names. A product is that folder, replaced as a whole. It runs as
// root, so it trusts nothing in the package or the target:
// - only folders and regular files are installed, as plain 0755 folders and
//   0644/0755 files owned by whoever runs it; symlinks, hard links, devices,
//   fifos, sockets, setuid and setgid bits, absolute names, "..", a member
//   outside the product folder refuse the whole package, and so does a
//   damaged or truncated one;
// - the new folder is built complete in a hidden 0700 sibling of the live one
//   (".norvale-staging-*", same file system), with the record of the install
//   (tools/trust/ProductFolder.h); every file and folder is flushed; then the
//   two are exchanged in one step (renameat2 RENAME_EXCHANGE, or
//   RENAME_NOREPLACE for a first install), the parent is flushed, and the old
//   folder is removed by a detached child after the installer has ended with
//   success. At every instant the live path holds the whole old or
//   the whole new version; a cut leaves at most the sibling, which the
//   helper removes (nothing else needs repair).
// A delta package (its manifest has a "base") fills the new folder from the
// live one instead (tools/delta/Apply.h): the live folder's record must name
// the base version and its files must hash to the base tree, or the delta is
// refused with "base differs"; the new folder must hash to the manifest's
// tree before the same exchange.
// The folders above the product folder are reached without following a
// symlink and made when missing. ROOT is created when missing (its parent must
// exist) and must not be a symlink. Status: 0 once the new folder is in place
// and on disk, 1 on failure ("installer: " and the reason on standard error;
// the live folder is then as it was), 2 on bad arguments. No shell and no
// other program is run.

#include "tools/trust/Signing.h"
#include "tools/trust/UniqueFd.h"
#include "tools/delta/Apply.h"
#include "tools/trust/Manifest.h"
#include "tools/trust/PackageArchive.h"
#include "tools/trust/ProductFolder.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <zlib.h>
#include <zstd.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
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
    // The parts below the product folder; empty for the folder itself and the folders that lead to it.
    std::vector<std::string> inside;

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
    MemberRules(const std::string& package, const std::vector<std::string>& folder) : mPackage(package), mFolder(folder)
    {
    }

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
        const std::size_t depth = std::min(member.parts.size(), mFolder.size());
        if (!std::equal(member.parts.begin(), member.parts.begin() + static_cast<std::ptrdiff_t>(depth),
                        mFolder.begin()))
            Fail(mPackage + " holds " + member.Path() + ", outside its product folder " + FolderText());
        if (member.parts.size() <= mFolder.size())
        {
            // The product folder and the folders that lead to it carry nothing of their own.
            if (member.kind == Kind::File)
                Fail(mPackage + " holds a file in place of the folder " + member.Path());
        }
        else
        {
            member.inside.assign(member.parts.begin() + static_cast<std::ptrdiff_t>(mFolder.size()),
                                 member.parts.end());
            if (member.inside.size() == 1 && member.inside[0] == Norvale::Trust::kRecordName)
                Fail(mPackage + " holds " + member.Path() + ", the installer's own record");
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
    std::string FolderText() const
    {
        std::string text;
        for (const auto& part : mFolder)
            text += (text.empty() ? "" : "/") + part;
        return text;
    }

    std::string mPackage;
    std::vector<std::string> mFolder;
    std::map<std::string, Kind> mKinds;
};

// Reads a package member by member: the manifest first (skipped), then each
// checked member, then the end. Anything else is damage.
class MemberReader
{
public:
    MemberReader(int fd, const std::string& package, const std::vector<std::string>& folder)
        : mArchive(fd)
        , mPackage(package)
        , mRules(package, folder)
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
        piece.resize(std::size_t{64} * 1024);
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
// pass. zlib reads the whole stream and checks its CRC and length. The same
// pass hashes the file for the record of the install: its lower-case hex
// SHA-256.
std::string CheckStreamAndHash(int fd, const std::string& package)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!hash || EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr) != 1)
        Fail("out of memory");
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
        Fail("out of memory");
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&stream, inflateEnd);
    std::vector<unsigned char> in(std::size_t{256} * 1024);
    std::vector<unsigned char> out(std::size_t{1024} * 1024);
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
        EVP_DigestUpdate(hash.get(), in.data(), static_cast<std::size_t>(got));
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
    return Norvale::Trust::FinishDigestHex(hash.get());
}

// ---------------------------------------------------------------------------
// The new product folder, built beside the live one

// The test hook: with NORVALE_INSTALLER_KILL_POINT set to a step's name
// (staged, flushed, exchanged, removed) the installer kills itself right
// after that step, as a power cut would.
void KillPoint(const char* step)
{
    const char* wanted = std::getenv("NORVALE_INSTALLER_KILL_POINT");
    if (wanted != nullptr && std::strcmp(wanted, step) == 0)
        (void)raise(SIGKILL);
}

// A hidden 0700 folder beside the product folder, on the same file system so
// that the two can be exchanged. Whatever holds its name when this goes (the
// new folder after a failure, the old one after an exchange) is removed.
class Sibling
{
public:
    explicit Sibling(int parentFd) : mParentFd(parentFd)
    {
        for (int attempt = 0; attempt < 16 && mFd < 0; ++attempt)
        {
            unsigned char random[8];
            if (getrandom(random, sizeof random, 0) != sizeof random)
                Fail(SystemError("cannot name a staging folder"));
            char name[64];
            // NOLINTNEXTLINE(cert-err33-c): the name always fits
            std::snprintf(name, sizeof name, "%s%02x%02x%02x%02x%02x%02x%02x%02x", Norvale::Trust::kStagingPrefix,
                          random[0], random[1], random[2], random[3], random[4], random[5], random[6], random[7]);
            if (mkdirat(mParentFd, name, 0700) != 0)
            {
                if (errno == EEXIST)
                    continue;
                Fail(SystemError("cannot create a staging folder beside the product folder"));
            }
            mName = name;
            mFd = openat(mParentFd, name, kDirFlags);
            if (mFd < 0)
                Fail(SystemError("cannot open the staging folder " + mName));
        }
        if (mFd < 0)
            Fail("cannot create a staging folder beside the product folder");
    }

    ~Sibling()
    {
        if (mFd >= 0)
            close(mFd);
        if (!mName.empty())
            Norvale::Trust::RemoveTree(mParentFd, mName);
    }

    Sibling(const Sibling&) = delete;
    Sibling& operator=(const Sibling&) = delete;

    int Get() const { return mFd; }
    const std::string& Name() const { return mName; }

    // The name has gone (renamed into place), or someone else removes what it holds.
    void Forget() { mName.clear(); }
    int Parent() const { return mParentFd; }

private:
    int mParentFd;
    std::string mName;
    int mFd = -1;
};

// Opens folders below one root by their parts, making the missing ones;
// the last one opened is kept, since members come in name order.
class FolderMaker
{
public:
    explicit FolderMaker(int rootFd) : mRootFd(rootFd) {}

    int Open(const std::vector<std::string>& parts)
    {
        if (parts.empty())
            return mRootFd;
        if (mLast && parts == mLastParts)
            return mLast->Get();
        const int fd = Norvale::Trust::OpenFolder(mRootFd, parts, false);
        if (fd < 0 && errno == ENOENT)
            return Keep(parts, MakeAll(parts));
        if (fd < 0)
            Fail(SystemError("cannot open the staged folder " + Join(parts)));
        return Keep(parts, fd);
    }

private:
    static std::string Join(const std::vector<std::string>& parts)
    {
        std::string path;
        for (const auto& part : parts)
            path += (path.empty() ? "" : "/") + part;
        return path;
    }

    int MakeAll(const std::vector<std::string>& parts)
    {
        int current = fcntl(mRootFd, F_DUPFD_CLOEXEC, 0);
        for (const auto& part : parts)
        {
            if (mkdirat(current, part.c_str(), 0755) != 0 && errno != EEXIST)
            {
                close(current);
                Fail(SystemError("cannot stage the folder " + Join(parts)));
            }
            const int next = openat(current, part.c_str(), kDirFlags);
            close(current);
            if (next < 0)
                Fail(SystemError("cannot open the staged folder " + Join(parts)));
            current = next;
        }
        return current;
    }

    int Keep(const std::vector<std::string>& parts, int fd)
    {
        mLast = std::make_unique<Fd>(fd);
        mLastParts = parts;
        return fd;
    }

    int mRootFd;
    std::unique_ptr<Fd> mLast;
    std::vector<std::string> mLastParts;
};

// Fills the empty folder `folderFd` with the members that lie inside the
// package's product folder: plain 0755 folders, 0644 or 0755 files. Only this
// step knows where the files come from; the record, the flush and the
// exchange that follow are the same whatever filled the folder.
std::size_t FillFolder(int packageFd, const std::string& package, const std::vector<std::string>& folder, int folderFd)
{
    MemberReader reader(packageFd, package, folder);
    FolderMaker folders(folderFd);
    Member member;
    std::string piece;
    std::size_t filled = 0;
    while (reader.Next(member))
    {
        if (member.inside.empty())
        {
            reader.DrainData();
            continue;
        }
        ++filled;
        const std::vector<std::string> parent(member.inside.begin(), member.inside.end() - 1);
        const int dirFd = folders.Open(parent);
        const std::string& leaf = member.inside.back();
        if (member.kind == Kind::Folder)
        {
            if (mkdirat(dirFd, leaf.c_str(), 0755) != 0 && errno != EEXIST)
                Fail(SystemError("cannot stage " + member.Path()));
            reader.DrainData();
            continue;
        }
        Fd file(openat(dirFd, leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                       member.executable ? 0755 : 0644));
        if (file.Get() < 0)
            Fail(SystemError("cannot stage " + member.Path()));
        while (reader.ReadData(piece))
        {
            if (!Norvale::Trust::WriteAll(file.Get(), piece))
                Fail(SystemError("cannot stage " + member.Path()));
        }
    }
    return filled;
}

// Fills the empty folder `folderFd` from the live product folder `liveFd` and a delta package's members.
void FillFromDelta(int packageFd, const std::string& package, const Norvale::Trust::Manifest& manifest, int liveFd,
                   int folderFd)
{
    Norvale::Delta::DeltaBuilder builder(manifest.delta, liveFd, folderFd);
    std::string error;
    if (!builder.CheckBase(error))
        Fail(error);
    MemberReader reader(packageFd, package, Norvale::Trust::FolderParts(manifest.folder));
    Member member;
    std::string piece;
    std::string frame;
    // A frame never needs more than the bound of its largest output.
    const std::size_t limit = ZSTD_compressBound(Norvale::Trust::kMaxDeltaFileSize);
    while (reader.Next(member))
    {
        std::string path;
        for (const auto& part : member.inside)
            path += (path.empty() ? "" : "/") + part;
        if (path.empty())
        {
            reader.DrainData();
            continue;
        }
        if (member.kind == Kind::Folder)
        {
            reader.DrainData();
            if (!builder.AddFolder(path, error))
                Fail(error);
            continue;
        }
        frame.clear();
        while (reader.ReadData(piece))
        {
            if (frame.size() + piece.size() > limit)
                Fail(package + " holds a member larger than any it may hold: " + member.Path());
            frame += piece;
        }
        if (!builder.AddFile(path, member.executable, frame, error))
            Fail(error);
    }
    if (!builder.Finish(error))
        Fail(error);
}

// The whole new folder reaches the disk before it can become the live one.
// One syncfs writes back and flushes every file and folder of the file system
// in one journal commit and one cache flush, and reports a write-back error
// that struck any of them since the folder was opened. An fsync per file
// costs a device cache flush each (about 2 ms here, seconds for 3000 files)
// and adds nothing after it.
void Flush(int folderFd)
{
    if (syncfs(folderFd) != 0)
        Fail(SystemError("cannot flush the new product folder"));
}

void WriteRecord(int folderFd, const Norvale::Trust::InstalledRecord& record)
{
    Fd file(openat(folderFd, Norvale::Trust::kRecordName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file.Get() < 0 || !Norvale::Trust::WriteAll(file.Get(), Norvale::Trust::RecordText(record)) ||
        fchmod(file.Get(), 0644) != 0)
        Fail(SystemError("cannot write the record of the install"));
}

// The old folder, now under the sibling's name, is removed by a detached
// child once the new one is in place and on disk: removing thousands of files
// can take longer than everything before it, and nothing waits for it. A cut
// removal leaves the sibling, which the helper's recovery removes.
void RemoveInBackground(Sibling& old)
{
    std::cout.flush();
    const std::string name = old.Name();
    const pid_t child = fork();
    if (child != 0)
    {
        // Without a child, the folder is left for recovery; the install itself is complete.
        old.Forget();
        return;
    }
    setsid();
    const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd <= 2 && devNull >= 0; ++fd)
        dup2(devNull, fd);
    Norvale::Trust::RemoveTree(old.Parent(), name);
    fsync(old.Parent());
    KillPoint("removed");
    _exit(0);
}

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

// Folders made on the way to the product folder, removed again (when still
// empty) unless the install succeeds: a refused package leaves the target as
// it was.
class MadeFolders
{
public:
    MadeFolders() = default;
    MadeFolders(const MadeFolders&) = delete;
    MadeFolders& operator=(const MadeFolders&) = delete;
    ~MadeFolders()
    {
        if (mKeep)
            return;
        for (auto it = mMade.rbegin(); it != mMade.rend(); ++it)
            unlinkat(it->first->Get(), it->second.c_str(), AT_REMOVEDIR);
        if (!mTarget.empty())
            rmdir(mTarget.c_str());
    }

    // The target root: created when missing, never a symlink.
    int OpenTarget(const std::string& target)
    {
        if (mkdir(target.c_str(), 0755) == 0)
            mTarget = target;
        else if (errno != EEXIST)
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

    // The folder that holds the product folder, reached without following a
    // symlink, the missing folders made and flushed with their names.
    int OpenParent(int rootFd, const std::vector<std::string>& above, const std::string& package,
                   const std::string& folder)
    {
        auto current = std::make_unique<Fd>(fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
        for (const auto& part : above)
        {
            const bool made = mkdirat(current->Get(), part.c_str(), 0755) == 0;
            if (!made && errno != EEXIST)
                Fail(SystemError("cannot create the folders that lead to " + folder));
            if (made)
                mMade.emplace_back(std::make_unique<Fd>(fcntl(current->Get(), F_DUPFD_CLOEXEC, 0)), part);
            const int next = openat(current->Get(), part.c_str(), kDirFlags);
            if (next < 0 && (errno == ELOOP || errno == ENOTDIR))
            {
                std::string reason = package;
                reason += " would install through a symlink or a file on the way to ";
                reason += folder;
                reason += " in the target";
                Fail(reason);
            }
            if (next < 0)
                Fail(SystemError("cannot open the folders that lead to " + folder));
            if (made && (fsync(next) != 0 || fsync(current->Get()) != 0))
            {
                close(next);
                Fail(SystemError("cannot flush the folders that lead to " + folder));
            }
            current = std::make_unique<Fd>(next);
        }
        return fcntl(current->Get(), F_DUPFD_CLOEXEC, 0);
    }

    void Keep() { mKeep = true; }

private:
    std::vector<std::pair<std::unique_ptr<Fd>, std::string>> mMade;
    std::string mTarget;
    bool mKeep = false;
};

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
    std::string error;
    if (!Norvale::Trust::ReadManifest(packageFd.Get(), manifest, error))
        Fail(package + " is refused: " + error);
    const std::vector<std::string> folder = Norvale::Trust::FolderParts(manifest.folder);
    // The compressed stream is checked and hashed on the other core while the
    // members are checked and staged: the new folder stays hidden until the
    // whole package has passed.
    auto checked =
        std::async(std::launch::async, [&packageFd, &package] { return CheckStreamAndHash(packageFd.Get(), package); });

    MadeFolders made;
    Fd rootFd(made.OpenTarget(target));
    Say("Installing at base path " + target);
    const std::vector<std::string> above(folder.begin(), folder.end() - 1);
    const std::string& name = folder.back();
    Fd parentFd(made.OpenParent(rootFd.Get(), above, package, manifest.folder));
    struct stat live
    {};
    const bool replacing = fstatat(parentFd.Get(), name.c_str(), &live, AT_SYMLINK_NOFOLLOW) == 0;
    if (!replacing && errno != ENOENT)
        Fail(SystemError("cannot read " + target + "/" + manifest.folder));
    if (replacing && !S_ISDIR(live.st_mode))
        Fail(package + " would replace " + manifest.folder + " in the target, which is " +
             (S_ISLNK(live.st_mode) ? "a symlink" : "not a folder"));

    Fd liveFd;
    if (manifest.isDelta)
    {
        const std::string base = manifest.sku + " " + manifest.delta.baseVersion;
        Norvale::Trust::InstalledRecord installed;
        bool present = false;
        std::string reason;
        if (!replacing || !Norvale::Trust::ReadRecordIn(rootFd.Get(), manifest.folder, installed, present, reason) ||
            !present || installed.sku != manifest.sku || installed.version != manifest.delta.baseVersion)
            Fail(std::string(Norvale::Delta::kBaseDiffers) + ": " + target + "/" + manifest.folder + " does not hold " +
                 base);
        liveFd.Reset(openat(parentFd.Get(), name.c_str(), kDirFlags));
        if (liveFd.Get() < 0)
            Fail(SystemError("cannot open " + target + "/" + manifest.folder));
        Say("Applying the delta from " + base);
    }

    Say("PHASE:Installing files");
    Sibling staging(parentFd.Get());
    // A delta may do nothing but remove files.
    if (manifest.isDelta)
        FillFromDelta(packageFd.Get(), package, manifest, liveFd.Get(), staging.Get());
    else if (FillFolder(packageFd.Get(), package, folder, staging.Get()) == 0)
        Fail(package + " is empty");
    const Norvale::Trust::InstalledRecord record{manifest.sku, manifest.version, checked.get()};
    KillPoint("staged");
    WriteRecord(staging.Get(), record);
    if (fchmod(staging.Get(), 0755) != 0)
        Fail(SystemError("cannot open up the new product folder"));
    Flush(staging.Get());
    KillPoint("flushed");

    // One step from the whole old folder to the whole new one; what the new
    // version no longer ships leaves with the old folder.
    if (renameat2(parentFd.Get(), staging.Name().c_str(), parentFd.Get(), name.c_str(),
                  replacing ? RENAME_EXCHANGE : RENAME_NOREPLACE) != 0)
        Fail(SystemError("cannot put the new " + manifest.folder + " in place"));
    if (!replacing)
        staging.Forget();
    made.Keep();
    if (fsync(parentFd.Get()) != 0)
        Fail(SystemError("cannot flush the folder that holds " + manifest.folder));
    KillPoint("exchanged");
    Say("%100.000000");
    Say("The install was successful.");
    if (replacing)
        RemoveInBackground(staging);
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
