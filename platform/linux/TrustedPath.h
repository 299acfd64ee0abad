#pragma once

// Ownership rules for what root relies on: a file or folder that someone else could change would
// hand that someone root's rights.

#include <sys/types.h>

#include <string>

namespace Norvale {
namespace Platform {

// True when `path` (absolute, no symbolic link anywhere on it) and every folder above it belong to
// root or to `owner`, and none of them can be changed by group or others (a sticky folder such as
// /tmp is accepted above the object, never as the object itself). `error` says which part failed.
bool TrustedPath(const std::string& path, uid_t owner, std::string& error);

// Creates `dir` (mode 0700) when missing; true when it then is a real folder (not a symbolic link)
// of `owner` that no one else may enter or change.
bool PrivateFolder(const std::string& dir, uid_t owner, std::string& error);

} // namespace Platform
} // namespace Norvale
