/*
 * Builds a new version of an installed folder tree inside a staging folder from a delta manifest,
 * the installed tree staying untouched. A DeltaBuilder holds the manifest and two directory
 * descriptors, one for the installed tree and one for the staging folder. CheckBase must succeed
 * first: it lists the installed tree and matches its digest against the manifest's base. AddFolder
 * and AddFile then stage each delta member, expanding patched members against the installed file's
 * bytes. Finish requires every listed member, copies each base entry that was neither removed nor
 * rewritten with CloneFile, and hashes the staging tree against the manifest's tree. Every path is
 * opened part by part from a descriptor without following symlinks.
 */
#include "tools/delta/Apply.h"

#include "tools/delta/Patch.h"
#include "tools/trust/UniqueFd.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Norvale::Delta {
namespace {
using Fd = Trust::UniqueFd;
// Opens directories only, fails on a symlink, and keeps the descriptor out of executed programs.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string SystemError(const std::string& what)
{
    // Reads errno when called, so it must come right after the failing call, before anything else
    // can change errno.
    return what + ": " + std::strerror(errno);
}

bool Refuse(std::string& error, const std::string& reason)
{
    error = reason;
    return false;
}

// The text before the last slash, "" for a top-level name: "a/b/c" gives "a/b" and "c" gives "",
// which OpenFolder takes as the root.
std::string Parent(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The text after the last slash: "a/b/c" gives "c", and a name without a slash comes back whole.
std::string Leaf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Reads exactly size bytes from offset 0 with pread, retrying on EINTR; a size of 0 succeeds with
// an empty string.
bool ReadWhole(int fd, uint64_t size, std::string& bytes)
{
    bytes.resize(static_cast<std::size_t>(size));
    std::size_t done = 0;
    while (done < bytes.size())
    {
        const ssize_t got = pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
        {
            // A file shorter than the size reads 0 early; setting EIO lets SystemError report that
            // as an error.
            if (got == 0)
                errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}
} // namespace

// Tries three ways in turn: sharing the data with FICLONE, copy_file_range, then plain reads and
// writes from wherever the copy stopped.
bool CloneFile(int from, int to, uint64_t size)
{
    if (ioctl(to, FICLONE, from) == 0)
        return true;
    uint64_t done = 0;
    while (done < size)
    {
        // Null offsets make copy_file_range use and advance both descriptors' own offsets, which
        // start at 0 on freshly opened files and stay in step with done.
        const ssize_t copied = copy_file_range(from, nullptr, to, nullptr, static_cast<std::size_t>(size - done), 0);
        if (copied < 0 && errno == EINTR)
            continue;
        // An error or a 0 return ends this loop and leaves done at the bytes already copied, for
        // the fallback to continue.
        if (copied <= 0)
            break;
        done += static_cast<uint64_t>(copied);
    }
    // With size 0 this holds at once and nothing is copied.
    if (done == size)
        return true;
    // A file system without copy_file_range between these two: plain reads and writes.
    std::vector<char> buffer(std::size_t{256} * 1024);
    while (done < size)
    {
        // The fallback uses explicit offsets from done, so bytes already copied are not copied
        // again.
        const ssize_t got = pread(from, buffer.data(), buffer.size(), static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
        {
            // The source ended before size bytes; EIO gives the caller's message a reason.
            if (got == 0)
                errno = EIO;
            return false;
        }
        std::size_t written = 0;
        // pwrite may write less than asked, so the loop repeats until the whole chunk is out.
        while (written < static_cast<std::size_t>(got))
        {
            const ssize_t w = pwrite(to, buffer.data() + written, static_cast<std::size_t>(got) - written,
                                     static_cast<off_t>(done + written));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return false;
            written += static_cast<std::size_t>(w);
        }
        done += static_cast<uint64_t>(got);
    }
    return true;
}

// Indexes the manifest's members by path and its removed paths in a set; a path listed twice keeps
// its last member.
DeltaBuilder::DeltaBuilder(const Trust::DeltaManifest& delta, int liveFd, int stagingFd)
    : mDelta(delta)
    , mLiveFd(liveFd)
    , mStagingFd(stagingFd)
{
    for (const auto& member : mDelta.members)
        mMembers[member.path] = &member;
    mRemoved.insert(mDelta.removed.begin(), mDelta.removed.end());
}

// Must succeed before any other step: AddFolder, AddFile and Finish refuse to run until
// mBaseChecked is set.
bool DeltaBuilder::CheckBase(std::string& error)
{
    std::string reason;
    if (!ListTree(mLiveFd, mBase, reason))
    {
        // A failed listing and a digest mismatch are both reported with the kBaseDiffers prefix.
        error = std::string(kBaseDiffers) + ": " + reason;
        return false;
    }
    if (TreeDigest(mBase) != mDelta.baseTree)
    {
        error = std::string(kBaseDiffers) + ": the installed files are not those of " + mDelta.baseVersion;
        return false;
    }
    for (const auto& entry : mBase)
        mBaseByPath[entry.path] = &entry;
    // Every path the delta removes must exist in the checked base.
    for (const auto& path : mDelta.removed)
    {
        if (mBaseByPath.count(path) == 0)
        {
            error = "the delta removes " + path + ", which " + mDelta.baseVersion + " does not hold";
            return false;
        }
    }
    mBaseChecked = true;
    return true;
}

// True when the path or any folder above it is removed: "a/b/c" checks "a/b/c", then "a/b", then
// "a", so removing a folder removes what it holds.
bool DeltaBuilder::Removed(const std::string& path) const
{
    for (std::string at = path; !at.empty(); at = Parent(at))
    {
        if (mRemoved.count(at) != 0)
            return true;
    }
    return false;
}

// The folder `path` under `rootFd` (the root itself for ""), entered part by part without following
// symlinks; its missing parts made (0755) when `create`.
int DeltaBuilder::OpenFolder(int rootFd, const std::string& path, bool create, std::string& error) const
{
    // Working on a duplicate lets the loop close each level the same way, and the caller owns the
    // descriptor it gets back, even for an empty path.
    int current = fcntl(rootFd, F_DUPFD_CLOEXEC, 0);
    std::size_t start = 0;
    while (current >= 0 && start < path.size())
    {
        // Taking the minimum with the size turns a missing slash into the end of the last part.
        const std::size_t slash = std::min(path.find('/', start), path.size());
        const std::string part = path.substr(start, slash - start);
        // EEXIST is accepted so existing folders are reused; an existing symlink of that name
        // still fails at the openat below.
        if (create && mkdirat(current, part.c_str(), 0755) != 0 && errno != EEXIST)
        {
            error = SystemError("cannot create " + path.substr(0, slash));
            close(current);
            return -1;
        }
        const int next = openat(current, part.c_str(), kDirFlags);
        close(current);
        current = next;
        start = slash + 1;
    }
    // The check keeps an error already set, either by the failed mkdirat or by the caller before
    // the call.
    if (current < 0 && error.empty())
        error = SystemError("cannot open the folder " + (path.empty() ? std::string(".") : path));
    return current;
}

bool DeltaBuilder::AddFolder(const std::string& path, std::string& error)
{
    if (!mBaseChecked)
        return Refuse(error, "the base was not checked");
    // The path is checked before any folder is created in the staging tree.
    if (!Trust::IsInsideFolder(path))
        return Refuse(error, "the member \"" + path + "\" names a path outside the folder");
    Fd folder(OpenFolder(mStagingFd, path, true, error));
    return folder.Get() >= 0;
}

// Stages one member: it must be listed in the manifest and arrive once, patches are expanded
// against the installed file, and the result is written as a new file.
bool DeltaBuilder::AddFile(const std::string& path, bool executable, const std::string& frame, std::string& error)
{
    if (!mBaseChecked)
        return Refuse(error, "the base was not checked");
    const auto member = mMembers.find(path);
    if (member == mMembers.end())
        return Refuse(error, "the delta holds " + path + ", which its manifest does not list");
    // The path is marked before anything is read or written, so a second AddFile for it is refused
    // even when the first one failed.
    if (!mWritten.insert(path).second)
        return Refuse(error, "the delta holds " + path + " twice");
    const Trust::DeltaMember& planned = *member->second;

    std::string base;
    if (planned.patch)
    {
        const auto known = mBaseByPath.find(path);
        // A patch needs a file of the same path in the checked base; a folder there does not
        // count.
        if (known == mBaseByPath.end() || known->second->folder)
            return Refuse(error, "the patch for " + path + " has no base file");
        Fd folder(OpenFolder(mLiveFd, Parent(path), false, error));
        if (folder.Get() < 0)
            return false;
        // O_NONBLOCK keeps the open from waiting if the path is a FIFO.
        Fd file(openat(folder.Get(), Leaf(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        // Only the size recorded in the base listing is read.
        if (file.Get() < 0 || !ReadWhole(file.Get(), known->second->size, base))
            return Refuse(error, SystemError("cannot read the base of " + path));
    }
    std::string content;
    std::string reason;
    // Patched members expand against the base bytes, the others from the frame alone, each to the
    // size the manifest plans.
    if (!Expand(frame, planned.patch ? &base : nullptr, planned.size, content, reason))
        return Refuse(error, "the member " + path + " is refused: " + reason);

    Fd folder(OpenFolder(mStagingFd, Parent(path), true, error));
    if (folder.Get() < 0)
        return false;
    // O_EXCL makes the write fail if a file of that name is already staged.
    Fd out(openat(folder.Get(), Leaf(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  executable ? 0755 : 0644));
    if (out.Get() < 0 || !Trust::WriteAll(out.Get(), content))
        return Refuse(error, SystemError("cannot write " + path));
    return true;
}

// Completes the staging tree: it checks that every listed member was written, carries over the
// base entries that are neither removed nor rewritten, then compares the staged hash with the
// manifest's tree.
bool DeltaBuilder::Finish(std::string& error)
{
    if (!mBaseChecked)
        return Refuse(error, "the base was not checked");
    for (const auto& member : mDelta.members)
    {
        if (mWritten.count(member.path) == 0)
            return Refuse(error, "the delta lacks its member " + member.path);
    }
    for (const auto& entry : mBase)
    {
        // Entries under a removed folder, and those the delta already wrote, are skipped.
        if (Removed(entry.path) || mWritten.count(entry.path) != 0)
            continue;
        if (entry.folder)
        {
            // Base folders are recreated even when empty, so the staging tree keeps them.
            Fd folder(OpenFolder(mStagingFd, entry.path, true, error));
            if (folder.Get() < 0)
                return false;
            continue;
        }
        // Both opens share error, and OpenFolder keeps the first message, so a failure reports the
        // first folder that could not be opened.
        Fd from(OpenFolder(mLiveFd, Parent(entry.path), false, error));
        Fd to(OpenFolder(mStagingFd, Parent(entry.path), true, error));
        if (from.Get() < 0 || to.Get() < 0)
            return false;
        Fd source(openat(from.Get(), Leaf(entry.path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        Fd copy(openat(to.Get(), Leaf(entry.path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       entry.executable ? 0755 : 0644));
        // Any failing step is reported as a copy failure with errno as it stands then.
        if (source.Get() < 0 || copy.Get() < 0 || !CloneFile(source.Get(), copy.Get(), entry.size))
            return Refuse(error, SystemError("cannot copy " + entry.path));
    }
    std::string staged;
    if (!HashTree(mStagingFd, staged, error))
        return false;
    if (staged != mDelta.tree)
        return Refuse(error, "the files the delta builds do not hash to its tree");
    return true;
}
} // namespace Norvale::Delta
