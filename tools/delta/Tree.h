#pragma once

// The canonical listing of a product folder and its hash. Two folders with the
// same hash hold the same paths, folders and files, with the same contents and
// the same (installed) modes: the only modes the package installer makes are
// 0755 for folders and executables and 0644 for other files.
//
// One line per entry, sorted by path (bytewise), each "MODE SHA256 PATH\n":
// MODE is 755 or 644, SHA256 the lowercase hex of the file's content, or "-"
// for a folder. The tree's value is the SHA-256 of those lines. The folder's
// own install record (tools/trust/ProductFolder.h) is not part of it.

#include <cstdint>
#include <string>
#include <vector>

namespace Norvale::Delta {

struct TreeEntry
{
    std::string path; // relative to the folder, "/"-separated
    bool folder = false;
    bool executable = false;
    uint64_t size = 0;
    std::string sha256; // empty for a folder
};

// Lists the folder open at `dirFd` without following any symlink. False with a
// reason when something is neither a folder nor a regular file, or cannot be read.
bool ListTree(int dirFd, std::vector<TreeEntry>& entries, std::string& error);

// The tree value of a listing (sorted as ListTree gives it).
std::string TreeDigest(const std::vector<TreeEntry>& entries);

// ListTree and TreeDigest in one.
bool HashTree(int dirFd, std::string& digest, std::string& error);

// SHA-256 of bytes, lowercase hex.
std::string Sha256Hex(const std::string& bytes);
// SHA-256 of an open file from offset 0, lowercase hex; false on a read error.
bool Sha256OfFile(int fd, std::string& hex, uint64_t& size);
} // namespace Norvale::Delta
