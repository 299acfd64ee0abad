/*
 * Decides whether a signed package may take over its product folder of the target, and sweeps up
 * what an interrupted install left beside product folders. The helper's state keeps one file per
 * SKU under versions/<encoded target>, holding a version and a folder. It also keeps one note per
 * folder under pending/<encoded target>. Names go through EncodeName, so a SKU or folder
 * containing slashes stays one file. MayInstall weighs those state records together with the
 * records found inside the target itself. NotePending is meant to precede the installer and
 * ClearPending to follow the state write, so RecoverLeftovers also sweeps beside folders that a
 * cut first install never recorded.
 */
#include "tools/helper/ProductGuard.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "tools/helper/HelperConfig.h"
#include "tools/trust/ProductFolder.h"
#include "tools/trust/UniqueFd.h"

namespace Norvale {
namespace Helper {

namespace {

using Fd = Trust::UniqueFd;
// A final component that is a symlink makes the open fail, so a link planted in place of a folder
// is never entered.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// How deep inside a product folder another product's record is looked for.
constexpr int kNestedDepth = 16;

// Returns the entry names of `dir` without "." and "..", and without names ending in ".new". A
// missing or unreadable folder gives an empty list, so callers see it as holding nothing. The size
// check keeps a name that is exactly ".new": "a.new" is skipped, ".new" is listed.
std::vector<std::string> Names(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str()))
    {
        while (const dirent* entry = ::readdir(d))
        {
            const std::string name = entry->d_name;
            // "NAME.new" is a record being written (RecordVersion).
            const bool partial = name.size() > 4 && name.compare(name.size() - 4, 4, ".new") == 0;
            if (name != "." && name != ".." && !partial)
                names.push_back(name);
        }
        ::closedir(d);
    }
    return names;
}

std::string VersionsDir(const InstallSettings& settings)
{
    // The whole target becomes one path component: target "/opt/app" gives
    // stateDir/versions/%2Fopt%2Fapp.
    return settings.stateDir + "/versions/" + EncodeName(settings.target);
}

std::string PendingDir(const InstallSettings& settings)
{
    return settings.stateDir + "/pending/" + EncodeName(settings.target);
}

std::string Parent(const std::string& folder)
{
    // Everything before the last slash: "a/b/c" gives "a/b", and a top-level "app" gives "", which
    // RecoverLeftovers treats as the target's own top.
    const auto slash = folder.rfind('/');
    return slash == std::string::npos ? std::string() : folder.substr(0, slash);
}

// The first record of another product below `dirFd` (the folder `path`), folders only, not deeper than `depth`.
bool FindNestedRecord(int dirFd, const std::string& path, int depth, std::string& found)
{
    // The names are collected first, through a duplicate of dirFd, because closedir also closes
    // the descriptor that fdopendir took. dirFd itself must stay open for the openat calls below.
    // Entries of unknown type are kept too; the O_DIRECTORY open below rejects any that are not
    // folders.
    std::vector<std::string> names;
    {
        const int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
        DIR* dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
        if (dir == nullptr)
        {
            if (copy >= 0)
                ::close(copy);
            // A folder that cannot be listed counts as holding no nested record.
            return false;
        }
        while (const dirent* entry = ::readdir(dir))
        {
            const std::string name = entry->d_name;
            if (name != "." && name != ".." && (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN))
                names.push_back(name);
        }
        ::closedir(dir);
    }
    for (const auto& name : names)
    {
        Fd sub(::openat(dirFd, name.c_str(), kDirFlags));
        if (sub.Get() < 0)
            continue;
        std::string subPath = path;
        subPath += '/';
        subPath += name;
        struct stat info
        {};
        // With AT_SYMLINK_NOFOLLOW, any entry with the record's name marks the folder, even a
        // symlink. The first match in readdir order is the one reported.
        if (::fstatat(sub.Get(), Trust::kRecordName, &info, AT_SYMLINK_NOFOLLOW) == 0)
        {
            found = subPath;
            return true;
        }
        // Depth counts down from kNestedDepth. Each call still scans its children at depth 0 and
        // stops only the descent, so starting from 16 covers 17 levels of subfolders.
        if (depth > 0 && FindNestedRecord(sub.Get(), subPath, depth - 1, found))
            return true;
    }
    return false;
}

} // namespace

bool ReadSmallFile(const std::string& path, std::string& text)
{
    // One read call fills the text. An empty file succeeds with empty text, and a symlink at
    // `path` fails the open.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.Get() < 0)
        return false;
    char buffer[4096];
    const ssize_t n = ::read(fd.Get(), buffer, sizeof(buffer));
    if (n < 0)
        return false;
    text.assign(buffer, static_cast<std::size_t>(n));
    return true;
}

// "/" and "%" written as %2F and %25, so a path names one file.
std::string EncodeName(const std::string& text)
{
    std::string out;
    // Because "%" itself is encoded, decoding is unambiguous: "a/b%c" becomes "a%2Fb%25c", and
    // ReadStateRecords turns it back.
    for (const char c : text)
        out += c == '/' ? "%2F" : c == '%' ? "%25" : std::string(1, c);
    return out;
}

std::string StateRecordText(const std::string& version, const std::string& folder)
{
    // ("2.1", "apps/x") gives "2.1\napps/x\n".
    return version + "\n" + folder + "\n";
}

StateRecord ParseStateRecord(const std::string& sku, const std::string& text)
{
    // Trailing spaces are dropped from the version line, but the folder line is taken as it is.
    // "2.1 \napps/x\n" gives version "2.1" and folder "apps/x". Text without a newline gives only
    // a version and leaves the folder empty.
    StateRecord record;
    record.sku = sku;
    const auto end = text.find('\n');
    record.version = text.substr(0, end);
    while (!record.version.empty() && record.version.back() == ' ')
        record.version.pop_back();
    if (end != std::string::npos)
    {
        const auto second = text.find('\n', end + 1);
        record.folder = text.substr(end + 1, second == std::string::npos ? std::string::npos : second - end - 1);
    }
    return record;
}

std::vector<StateRecord> ReadStateRecords(const InstallSettings& settings)
{
    std::vector<StateRecord> records;
    const std::string dir = VersionsDir(settings);
    for (const auto& name : Names(dir))
    {
        std::string text;
        std::string file = dir;
        file += '/';
        file += name;
        // A record file that cannot be read is skipped rather than failing the whole list.
        if (!ReadSmallFile(file, text))
            continue;
        std::string sku;
        // Decoding walks left to right and skips the two extra characters after each escape, so
        // "a%2Fb%25c" gives the SKU "a/b%c".
        for (std::size_t i = 0; i < name.size(); ++i)
        {
            if (name.compare(i, 3, "%2F") == 0)
            {
                sku += '/';
                i += 2;
            }
            else if (name.compare(i, 3, "%25") == 0)
            {
                sku += '%';
                i += 2;
            }
            else
                sku += name[i];
        }
        records.push_back(ParseStateRecord(sku, text));
    }
    return records;
}

bool MayInstall(const InstallSettings& settings, const Trust::Manifest& manifest, const LogLine& log,
                std::string& error)
{
    // highest holds the largest VersionNumber among this SKU's state record and the live folder's
    // record. 0 means none was found, so a first install is never too old.
    uint64_t highest = 0;
    std::string highestText;
    const auto consider = [&](const std::string& version) {
        if (Trust::VersionNumber(version) > highest)
        {
            highest = Trust::VersionNumber(version);
            highestText = version;
        }
    };
    // A record of the same SKU only feeds the version. Another SKU's record whose folder overlaps
    // this manifest's folder refuses the install. A record without a folder cannot be compared and
    // is passed over.
    for (const auto& record : ReadStateRecords(settings))
    {
        if (record.sku == manifest.sku)
        {
            consider(record.version);
            continue;
        }
        if (!record.folder.empty() && Trust::FoldersOverlap(record.folder, manifest.folder))
        {
            error = manifest.folder + " overlaps " + record.folder + ", the folder of " + record.sku;
            return false;
        }
    }

    // When the target cannot be opened, only the state is checked and recorded stays false, so the
    // install is logged as a first one.
    Fd root(::open(settings.target.c_str(), kDirFlags));
    bool recorded = false;
    if (root.Get() >= 0)
    {
        // A record in a folder above is another product holding this one.
        std::string above;
        // The record is looked for in each ancestor, starting at the target's top, where above is
        // "". For parts a, b, c the loop reads "", "a" and "a/b", and the folder itself is read
        // after the loop.
        for (const auto& part : Trust::FolderParts(manifest.folder))
        {
            Trust::InstalledRecord record;
            bool present = false;
            if (!Trust::ReadRecordIn(root.Get(), above, record, present, error))
                return false;
            if (present)
            {
                error = manifest.folder + " lies inside " + above + ", the folder of " + record.sku;
                return false;
            }
            above += (above.empty() ? "" : "/") + part;
        }
        Trust::InstalledRecord live;
        if (!Trust::ReadRecordIn(root.Get(), manifest.folder, live, recorded, error))
            return false;
        // The live folder's own record must name this SKU. Its version then competes with the
        // state's version.
        if (recorded && live.sku != manifest.sku)
        {
            error = manifest.folder + " is the folder of " + live.sku;
            return false;
        }
        if (recorded)
            consider(live.version);
        // Any record below the folder means another product lives inside it. A folder that cannot
        // be opened, for instance one not created yet, skips this check.
        Fd folder(Trust::OpenFolder(root.Get(), Trust::FolderParts(manifest.folder), false));
        std::string nested;
        if (folder.Get() >= 0 && FindNestedRecord(folder.Get(), manifest.folder, kNestedDepth, nested))
        {
            error = manifest.folder + " holds " + nested + ", the folder of another product";
            return false;
        }
    }
    // Only a strictly lower version is refused, so reinstalling the same version passes.
    if (highest != 0 && Trust::VersionNumber(manifest.version) < highest)
    {
        error = manifest.sku + " " + manifest.version + " is older than the installed " + highestText;
        return false;
    }
    if (!recorded)
        log("first install of " + manifest.sku + " into " + manifest.folder + " (no record in the folder)");
    return true;
}

bool NotePending(const InstallSettings& settings, const std::string& folder, std::string& error)
{
    const std::string dir = PendingDir(settings);
    // Both pending folders are made private before anything is written into them.
    if (!PrivateFolder(settings.stateDir + "/pending", ::geteuid(), error) || !PrivateFolder(dir, ::geteuid(), error))
        return false;
    const std::string path = dir + "/" + EncodeName(folder);
    // An existing note for the same folder is truncated and rewritten. The file is flushed, and
    // then so is its folder, so the note survives a crash once this returns true.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    Fd parent(::open(dir.c_str(), kDirFlags));
    if (fd.Get() < 0 || !Trust::WriteAll(fd.Get(), folder + "\n") || ::fsync(fd.Get()) != 0 || parent.Get() < 0 ||
        ::fsync(parent.Get()) != 0)
    {
        error = "cannot note the install: " + std::string(std::strerror(errno));
        return false;
    }
    return true;
}

void ClearPending(const InstallSettings& settings, const std::string& folder)
{
    ::unlink((PendingDir(settings) + "/" + EncodeName(folder)).c_str());
}

bool RecoverLeftovers(const InstallSettings& settings, const LogLine& log)
{
    // A target that does not exist yet has nothing to recover, so it counts as success. Any other
    // open failure returns false.
    Fd root(::open(settings.target.c_str(), kDirFlags));
    if (root.Get() < 0)
        return errno == ENOENT;
    // The folders to sweep are the target's top (""), the parent of every recorded product folder,
    // and the parent of every pending folder that passes CheckFolder. Leftovers sit beside a
    // product folder, not inside it.
    std::vector<std::string> parents{""};
    for (const auto& record : ReadStateRecords(settings))
    {
        if (!record.folder.empty())
            parents.push_back(Parent(record.folder));
    }
    std::vector<std::string> pendingNames = Names(PendingDir(settings));
    for (const auto& name : pendingNames)
    {
        std::string text;
        if (ReadSmallFile(PendingDir(settings) + "/" + name, text))
        {
            // The note holds the folder on its first line, as NotePending wrote it.
            const std::string folder = text.substr(0, text.find('\n'));
            std::string ignored;
            if (Trust::CheckFolder(folder, ignored))
                parents.push_back(Parent(folder));
        }
    }
    bool whole = true;
    std::vector<std::string> seen;
    for (const auto& parent : parents)
    {
        // A parent shared by several products is swept only once.
        if (std::find(seen.begin(), seen.end(), parent) != seen.end())
            continue;
        seen.push_back(parent);
        // The top is swept through a duplicate, so dir's destructor leaves root open.
        Fd dir(parent.empty() ? ::fcntl(root.Get(), F_DUPFD_CLOEXEC, 0)
                              : Trust::OpenFolder(root.Get(), Trust::FolderParts(parent), false));
        // A parent that cannot be opened, such as one that is absent, is skipped without making
        // the result false.
        if (dir.Get() < 0)
            continue;
        std::vector<std::string> removed;
        if (!Trust::RemoveLeftovers(dir.Get(), removed))
        {
            log("cannot remove every leftover in " + settings.target + "/" + parent);
            whole = false;
        }
        for (const auto& name : removed)
        {
            std::string line = "removed the leftover " + settings.target;
            line += '/';
            if (!parent.empty())
                line += parent + "/";
            line += name;
            log(line);
        }
    }
    // The pending notes are forgotten only when every sweep succeeded, so a failed sweep is
    // retried from the same notes next time.
    if (whole)
    {
        for (const auto& name : pendingNames)
            ::unlink((PendingDir(settings) + "/" + name).c_str());
    }
    return whole;
}

} // namespace Helper
} // namespace Norvale
