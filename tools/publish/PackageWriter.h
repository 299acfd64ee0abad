#pragma once

// Writes a package: a gzip-compressed tar whose first member is the manifest
// (tools/trust/Manifest.h), then the product folder the manifest names and
// its folders and regular files, named relative to the payload folder (as
// they lie below the install target), in name order.
//
// The members are written the way the package installer installs them: owned
// by root, folders 0755, files 0755 when any execute bit is set and 0644
// otherwise. A payload the installer would refuse (a symbolic link, a device,
// a fifo, a socket, a setuid or setgid file) is refused here with its name, so
// a maker learns of it before publishing. The gzip header carries no time, so
// the same payload gives the same bytes.

#include <string>
#include <vector>

#include "tools/trust/Manifest.h"

namespace Norvale::Publish {
// The product folder of a payload. With `folder` given (its trailing "/"
// dropped), it must be a folder of the payload and hold everything else in
// it: above it lie only the folders that lead to it. Without, it becomes the
// deepest folder that holds everything. A payload with a file (or nothing)
// at its top has no product folder. False with a reason.
bool FindProductFolder(const std::string& payloadDir, std::string& folder, std::string& error);

// Writes the package to `fd` (open for writing, at offset 0). False with a
// reason; the file then holds an unusable partial package.
bool WritePackage(const std::string& payloadDir, const Trust::Manifest& manifest, int fd, std::string& error);

// A member given whole: a folder (no bytes), or a file's bytes, 0755 when executable and 0644 otherwise.
struct PackageMember
{
    std::string name;
    bool folder = false;
    bool executable = false;
    std::string bytes;
};

// Writes a package of `manifestText` and `members`, in that order, to `fd`, as WritePackage does.
bool WriteMembers(const std::string& manifestText, const std::vector<PackageMember>& members, int fd,
                  std::string& error);

// The manifest's JSON text: {"sku": "...", "version": "...", "folder": "..."}
// and a newline.
std::string ManifestText(const Trust::Manifest& manifest);
} // namespace Norvale::Publish
