#pragma once

// Packages written member by member with libarchive's writer, so that a test
// says exactly what a hostile package holds (types, modes, names, links).

#include <boost/filesystem/path.hpp>

#include <sys/types.h>

#include <string>
#include <vector>

namespace Norvale::Test {
struct PackageMember
{
    enum class Kind
    {
        File,
        Directory,
        Symlink,
        HardLink,
        CharDevice,
        BlockDevice,
        Fifo,
    };

    std::string name;
    Kind kind = Kind::File;
    std::string content; // of a file
    mode_t mode = 0644;  // permission bits, setuid and setgid included
    std::string link;    // target of a symlink or a hard link

    static PackageMember File(const std::string& name, const std::string& content, mode_t mode = 0644);
    static PackageMember Directory(const std::string& name, mode_t mode = 0755);
    static PackageMember Symlink(const std::string& name, const std::string& target);
    static PackageMember HardLink(const std::string& name, const std::string& target);
    static PackageMember Special(const std::string& name, Kind kind);
    // The manifest every package starts with; every other member lies in `folder`.
    static PackageMember Manifest(const std::string& sku = "SAMPLE-PRODUCT", const std::string& version = "1.0.0",
                                  const std::string& folder = "opt");
};

// A gzip-compressed pax tar of the members, in the order given.
std::string PackageBytes(const std::vector<PackageMember>& members);
void WritePackage(const boost::filesystem::path& out, const std::vector<PackageMember>& members);
// The same without compression (a package must be gzip).
std::string UncompressedPackageBytes(const std::vector<PackageMember>& members);
} // namespace Norvale::Test
