/*
 * Builds tar packages in memory from a list of members, with libarchive writing into a
 * std::string. The static factories fill in a PackageMember for each kind; Write turns the list,
 * in its given order, into pax tar entries with a fixed owner and time, gzip-compressed or not.
 * The public functions choose the compression or write the result to a file.
 */
#include "tests/trust/PackageBuilder.h"

#include "tests/support/TempDir.h"
#include "tools/trust/Manifest.h"

#include <archive.h>
#include <archive_entry.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <stdexcept>

namespace Norvale::Test {
PackageMember PackageMember::File(const std::string& name, const std::string& content, mode_t mode)
{
    PackageMember member;
    member.name = name;
    member.content = content;
    member.mode = mode;
    return member;
}

PackageMember PackageMember::Directory(const std::string& name, mode_t mode)
{
    PackageMember member;
    member.name = name;
    member.kind = Kind::Directory;
    member.mode = mode;
    return member;
}

// A symlink carries mode 0777; its target is stored as written, absolute or relative.
PackageMember PackageMember::Symlink(const std::string& name, const std::string& target)
{
    PackageMember member;
    member.name = name;
    member.kind = Kind::Symlink;
    member.mode = 0777;
    member.link = target;
    return member;
}

// A hard link keeps the default mode 0644 and carries no content.
PackageMember PackageMember::HardLink(const std::string& name, const std::string& target)
{
    PackageMember member;
    member.name = name;
    member.kind = Kind::HardLink;
    member.link = target;
    return member;
}

// Used with the device and fifo kinds; the mode stays at the default 0644.
PackageMember PackageMember::Special(const std::string& name, Kind kind)
{
    PackageMember member;
    member.name = name;
    member.kind = kind;
    return member;
}

// The values are pasted into the JSON text without escaping, so they must hold no quote, backslash
// or control character.
PackageMember PackageMember::Manifest(const std::string& sku, const std::string& version, const std::string& folder)
{
    return File(Trust::kManifestName,
                "{\"sku\": \"" + sku + "\", \"version\": \"" + version + "\", \"folder\": \"" + folder + "\"}\n");
}

namespace {
// libarchive's write callback: appends each block to the std::string passed as client data and
// reports all of it taken.
la_ssize_t Append(struct archive*, void* out, const void* data, size_t size)
{
    static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
    return static_cast<la_ssize_t>(size);
}

std::string Write(const std::vector<PackageMember>& members, bool gzip)
{
    std::string bytes;
    struct archive* a = archive_write_new();
    if (gzip)
        archive_write_add_filter_gzip(a);
    // Restricted pax writes plain ustar headers and adds pax extended headers only where a member
    // needs them.
    archive_write_set_format_pax_restricted(a);
    // A last-block size of 1 leaves the archive unpadded after its end.
    archive_write_set_bytes_in_last_block(a, 1);
    // With no open or close callback, &bytes is the client data handed to Append.
    if (archive_write_open(a, &bytes, nullptr, &Append, nullptr) != ARCHIVE_OK)
        throw std::runtime_error("cannot start a test package");
    for (const auto& member : members)
    {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, member.name.c_str());
        archive_entry_set_uid(entry, 0);
        archive_entry_set_gid(entry, 0);
        archive_entry_set_mtime(entry, 1700000000, 0);
        // Each kind sets its own type below; a hard link is written as a regular entry with a hard
        // link target.
        mode_t type = AE_IFREG;
        switch (member.kind)
        {
        case PackageMember::Kind::File:
            type = AE_IFREG;
            break;
        case PackageMember::Kind::Directory:
            type = AE_IFDIR;
            break;
        case PackageMember::Kind::Symlink:
            type = AE_IFLNK;
            archive_entry_set_symlink(entry, member.link.c_str());
            break;
        case PackageMember::Kind::HardLink:
            type = AE_IFREG;
            archive_entry_set_hardlink(entry, member.link.c_str());
            break;
        case PackageMember::Kind::CharDevice:
            type = AE_IFCHR;
            // Device members get fixed device numbers.
            archive_entry_set_rdev(entry, makedev(1, 3));
            break;
        case PackageMember::Kind::BlockDevice:
            type = AE_IFBLK;
            archive_entry_set_rdev(entry, makedev(7, 0));
            break;
        case PackageMember::Kind::Fifo:
            type = AE_IFIFO;
            break;
        }
        archive_entry_set_filetype(entry, type);
        archive_entry_set_perm(entry, member.mode);
        // Only files carry data; every other kind, hard links included, is written with size 0.
        const bool hasData = member.kind == PackageMember::Kind::File;
        archive_entry_set_size(entry, hasData ? static_cast<la_int64_t>(member.content.size()) : 0);
        if (archive_write_header(a, entry) != ARCHIVE_OK)
            throw std::runtime_error("cannot write the test member " + member.name + ": " + archive_error_string(a));
        // An empty file needs no data write.
        if (hasData && !member.content.empty() &&
            archive_write_data(a, member.content.data(), member.content.size()) !=
                static_cast<la_ssize_t>(member.content.size()))
            throw std::runtime_error("cannot write the data of " + member.name);
        archive_entry_free(entry);
    }
    // Closing finishes the tar end and the compressed stream, so bytes is complete only after
    // this.
    if (archive_write_close(a) != ARCHIVE_OK)
        throw std::runtime_error("cannot finish a test package");
    archive_write_free(a);
    return bytes;
}
} // namespace

std::string PackageBytes(const std::vector<PackageMember>& members)
{
    return Write(members, true);
}

std::string UncompressedPackageBytes(const std::vector<PackageMember>& members)
{
    return Write(members, false);
}

void WritePackage(const boost::filesystem::path& out, const std::vector<PackageMember>& members)
{
    WriteFile(out, PackageBytes(members));
}
} // namespace Norvale::Test
