#pragma once

// A product is one folder below the install target, named by its signed manifest and replaced as a
// whole: the installer builds the new folder in a hidden sibling, exchanges the two in one step and
// removes the old one. What travels with the folder is its record, ".norvale-installed". These are
// the names and the descriptor-only file operations the installer and the helper share.

#include <string>
#include <vector>

namespace Norvale::Trust {
// The record inside an installed product folder: {"sku": ..., "version": ..., "sha256": ...}, where
// sha256 is the lower-case hex SHA-256 of the package file that installed it.
inline const char* const kRecordName = ".norvale-installed";
// Every sibling a cut install can leave beside a product folder starts with this.
inline const char* const kStagingPrefix = ".norvale-staging-";

struct InstalledRecord
{
    std::string sku;
    std::string version;
    std::string sha256;
};

std::string RecordText(const InstalledRecord& record);
bool ParseRecord(const std::string& text, InstalledRecord& record, std::string& error);

// A product folder in its one accepted form: relative, at least one part, no empty, "." or ".."
// part, no part starting with ".norvale", no control character, no leading or trailing "/".
bool CheckFolder(const std::string& folder, std::string& error);
std::vector<std::string> FolderParts(const std::string& folder);

// Whether one folder (normal form) is the other, lies inside it, or holds it.
bool FoldersOverlap(const std::string& a, const std::string& b);

// Opens the folder `parts` below `rootFd` without following a symlink at any step. With `create`,
// missing folders are made (0755) and each parent that gained one is flushed. -1 with errno set
// (ENOENT: missing, ELOOP or ENOTDIR: a symlink or a file on the way).
int OpenFolder(int rootFd, const std::vector<std::string>& parts, bool create);

// Reads the record of the product folder `folder` below `rootFd`. `present` is false when the folder
// or its record does not exist; false with a reason when a record exists but cannot be read.
bool ReadRecordIn(int rootFd, const std::string& folder, InstalledRecord& record, bool& present, std::string& error);

// Removes `name` in the folder `dirFd` with everything below it, through descriptors only, never
// following a symlink. False when something could not be removed.
bool RemoveTree(int dirFd, const std::string& name);

// Removes every kStagingPrefix entry of the folder `dirFd`; the names removed go to `removed`. False
// when one of them could not be removed.
bool RemoveLeftovers(int dirFd, std::vector<std::string>& removed);
} // namespace Norvale::Trust
