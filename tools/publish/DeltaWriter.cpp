/*
 * Builds a delta package between two release folders, and unpacks one product folder from a
 * package. WriteDeltaPackage lists both trees and records their digests. It also records the paths
 * that vanish or change between folder and file. It then walks the new listing, skips unchanged
 * files and encodes each new or changed file as a patch against its base copy or as a whole
 * compressed frame, whichever turned out smaller. The members it gathers go to WriteMembers
 * together with the text from DeltaManifestText. ExtractFolder reads a package through
 * PackageArchive and recreates the members below one folder prefix under an output folder.
 */
#include "tools/publish/DeltaWriter.h"

#include "tools/delta/Patch.h"
#include "tools/delta/Tree.h"
#include "tools/publish/PackageWriter.h"
#include "tools/trust/PackageArchive.h"
#include "tools/trust/UniqueFd.h"

#include <archive.h>
#include <archive_entry.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

namespace Norvale::Publish {
namespace {
using Fd = Trust::UniqueFd;

std::string SystemError(const std::string& what)
{
    // errno is read when this runs, so it must be called before anything else that can change
    // errno.
    return what + ": " + std::strerror(errno);
}

std::string Holds(const std::string& package, const std::string& name, const char* what)
{
    return package + " holds " + name + ", " + what;
}

// Reads exactly `size` bytes, the size the tree listing recorded, from a path relative to dirFd; a
// file that is now shorter fails, and bytes past `size` are not read. O_NOFOLLOW refuses a
// symbolic link as the last component.
bool ReadFile(int dirFd, const std::string& path, uint64_t size, std::string& bytes, std::string& error)
{
    Fd fd(openat(dirFd, path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    bytes.resize(static_cast<std::size_t>(size));
    std::size_t done = 0;
    while (fd.Get() >= 0 && done < bytes.size())
    {
        // Reading at offset `done` lets a retry after EINTR or a short read continue where it
        // stopped, without relying on the file position.
        const ssize_t got = pread(fd.Get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        // Zero means the file ended before `size` bytes; the loop stops and the check below
        // reports the read as failed.
        if (got <= 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    if (fd.Get() < 0 || done != bytes.size())
    {
        // The system reason is appended only when errno is set.
        error = "cannot read " + path + (errno != 0 ? std::string(": ") + std::strerror(errno) : "");
        return false;
    }
    return true;
}

// Creates each folder on the way to `path` below root, one per slash, but not the last component:
// "a/b/c" creates root/a and root/a/b. Folders that already exist are accepted.
bool MakeParents(const std::string& root, const std::string& path, std::string& error)
{
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
    {
        const std::string dir = root + "/" + path.substr(0, slash);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        {
            error = SystemError("cannot create " + dir);
            return false;
        }
    }
    return true;
}
} // namespace

std::string DeltaManifestText(const Trust::Manifest& release, const Trust::DeltaManifest& delta)
{
    nlohmann::json members = nlohmann::json::array();
    for (const auto& member : delta.members)
        members.push_back({{"path", member.path}, {"kind", member.patch ? "patch" : "whole"}, {"size", member.size}});
    const nlohmann::json manifest{
        {"sku", release.sku},       {"version", release.version},
        {"folder", release.folder}, {"base", {{"version", delta.baseVersion}, {"tree", delta.baseTree}}},
        {"tree", delta.tree},       {"members", members},
        {"removed", delta.removed},
    };
    // dump() without an indent gives a single line, ended here with a newline.
    return manifest.dump() + "\n";
}

bool WriteDeltaPackage(const std::string& baseDir, const std::string& baseVersion, const std::string& newDir,
                       const Trust::Manifest& release, int fd, Trust::DeltaManifest& delta, std::string& error)
{
    Fd base(open(baseDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Fd next(open(newDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (base.Get() < 0 || next.Get() < 0)
    {
        error = "cannot open the folders of the delta: " + std::string(std::strerror(errno));
        return false;
    }
    std::vector<Delta::TreeEntry> before;
    std::vector<Delta::TreeEntry> after;
    if (!Delta::ListTree(base.Get(), before, error) || !Delta::ListTree(next.Get(), after, error))
        return false;
    // Reset, so that a reused object carries no members or removals from an earlier call.
    delta = Trust::DeltaManifest();
    delta.baseVersion = baseVersion;
    delta.baseTree = Delta::TreeDigest(before);
    delta.tree = Delta::TreeDigest(after);

    // Holds pointers into `before`, which lives until the function returns.
    std::map<std::string, const Delta::TreeEntry*> old;
    for (const auto& entry : before)
        old[entry.path] = &entry;
    std::map<std::string, bool> now;
    for (const auto& entry : after)
        now[entry.path] = entry.folder;
    for (const auto& entry : before)
    {
        const auto kept = now.find(entry.path);
        // A path counts as removed when it is gone or has switched between folder and file: a file
        // "x" replaced by a folder "x" lists "x" here, and the folder is then added as new below.
        if (kept == now.end() || kept->second != entry.folder)
            delta.removed.push_back(entry.path);
    }

    // Named below the target, as in a full package, so the installer checks them by the same rules.
    const std::string prefix = release.folder + "/";
    // The product folder itself comes first, so it precedes everything named below it.
    std::vector<PackageMember> members{PackageMember{release.folder, true, false, std::string()}};
    for (const auto& entry : after)
    {
        const auto found = old.find(entry.path);
        // An entry that changed kind has no base and is handled as new.
        const Delta::TreeEntry* was =
            found != old.end() && found->second->folder == entry.folder ? found->second : nullptr;
        if (entry.folder)
        {
            // Folders carry no content, so only new ones become members; existing folders stay as
            // they are.
            if (was == nullptr)
                members.push_back(PackageMember{prefix + entry.path, true, false, std::string()});
            continue;
        }
        // A file with the same digest and executable bit is not carried; a change of the
        // executable bit alone still produces a member.
        if (was != nullptr && was->sha256 == entry.sha256 && was->executable == entry.executable)
            continue;
        std::string content;
        std::string frame;
        bool patch = false;
        if (!ReadFile(next.Get(), entry.path, entry.size, content, error))
            return false;
        if (was != nullptr)
        {
            std::string original;
            if (!ReadFile(base.Get(), entry.path, was->size, original, error) ||
                !Delta::MakePatch(original, content, frame, error))
                return false;
            patch = true;
            // The slow level seldom gains even a factor of two over the quick one, so the whole file is
            // compressed slowly only when the patch is not already four times smaller than it quickly is.
            std::string quick;
            if (!Delta::CompressWhole(content, quick, error, true))
                return false;
            // For example, a 300-byte patch against a 1000-byte quick frame gives 1200 > 1000, so
            // the slow whole frame is tried; a 200-byte patch (800) is kept without trying. The
            // quick frame serves only as this yardstick.
            if (frame.size() * 4 > quick.size())
            {
                std::string whole;
                if (!Delta::CompressWhole(content, whole, error))
                    return false;
                // On a tie the patch is kept.
                if (whole.size() < frame.size())
                {
                    frame.swap(whole);
                    patch = false;
                }
            }
        }
        else if (!Delta::CompressWhole(content, frame, error))
            return false;
        // Both lists grow together, so the manifest's members follow the archive's order.
        delta.members.push_back(Trust::DeltaMember{entry.path, patch, entry.size});
        members.push_back(PackageMember{prefix + entry.path, false, entry.executable, std::move(frame)});
    }
    return WriteMembers(DeltaManifestText(release, delta), members, fd, error);
}

bool ExtractFolder(const std::string& packagePath, const std::string& folder, const std::string& outDir,
                   std::string& error)
{
    Fd fd(open(packagePath.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0)
    {
        error = SystemError("cannot open " + packagePath);
        return false;
    }
    Trust::PackageArchive package(fd.Get());
    if (!package.Open(error))
        return false;
    const std::string prefix = folder + "/";
    archive_entry* entry = nullptr;
    int status = ARCHIVE_OK;
    std::vector<char> buffer(std::size_t{256} * 1024);
    // The loop ends on end of archive or on an error; the check after the loop tells the two
    // apart.
    while ((status = archive_read_next_header(package.Handle(), &entry)) == ARCHIVE_OK)
    {
        std::string name = archive_entry_pathname(entry) != nullptr ? archive_entry_pathname(entry) : "";
        // "./p/a/" becomes "p/a". The folder's own entry "p/" becomes "p" and misses the prefix
        // "p/", so it is skipped along with the manifest; outDir stands for it.
        while (name.compare(0, 2, "./") == 0)
            name.erase(0, 2);
        while (!name.empty() && name.back() == '/')
            name.pop_back();
        if (name.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string path = name.substr(prefix.size());
        // The rest must pass Trust::IsInsideFolder before any output path is built from it.
        if (!Trust::IsInsideFolder(path))
        {
            error = Holds(packagePath, name, "which leaves its folder");
            return false;
        }
        // Parents are created even when the archive lists no folder entry for them.
        if (!MakeParents(outDir, path, error))
            return false;
        std::string target = outDir;
        target += '/';
        target += path;
        if (archive_entry_filetype(entry) == AE_IFDIR)
        {
            // EEXIST is accepted, since MakeParents may already have made this folder for an
            // earlier member.
            if (mkdir(target.c_str(), 0755) != 0 && errno != EEXIST)
            {
                error = SystemError("cannot create " + target);
                return false;
            }
            continue;
        }
        if (archive_entry_filetype(entry) != AE_IFREG)
        {
            error = Holds(packagePath, name, "which is neither a folder nor a file");
            return false;
        }
        // O_EXCL makes a path listed twice, or already present in outDir, fail rather than be
        // overwritten. The mode keeps only whether any execute bit is set, and the process umask
        // still applies.
        Fd out(open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    (archive_entry_perm(entry) & 0111) != 0 ? 0755 : 0644));
        if (out.Get() < 0)
        {
            error = SystemError("cannot create " + target);
            return false;
        }
        la_ssize_t got = 0;
        // archive_read_data returns 0 at the end of the member, and a negative value when the data
        // cannot be read.
        while ((got = archive_read_data(package.Handle(), buffer.data(), buffer.size())) > 0)
        {
            if (!Trust::WriteAll(out.Get(), std::string(buffer.data(), static_cast<std::size_t>(got))))
            {
                error = SystemError("cannot write " + target);
                return false;
            }
        }
        if (got < 0)
        {
            error = packagePath + " is damaged: " + package.Error("unreadable data");
            return false;
        }
    }
    if (status != ARCHIVE_EOF)
    {
        error = packagePath + " is damaged: " + package.Error("unreadable member");
        return false;
    }
    return true;
}
} // namespace Norvale::Publish
