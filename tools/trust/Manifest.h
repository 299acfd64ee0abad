#pragma once

// What a package says it is. Its bytes are covered by the publisher's
// signature, so a signed package cannot be passed off as another product or
// another version.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace Norvale::Trust {
// Every package starts with this member: a small JSON object {"sku": "...", "version": "...", "folder": "..."}
// that binds the signed bytes to a product, a version and the one folder below the target that the product
// is (every other member lies inside it). It is never installed.
inline const char* const kManifestName = ".norvale-manifest.json";
// Largest manifest accepted, in bytes.
inline constexpr std::size_t kMaxManifestSize = 4096;

struct Manifest
{
    std::string sku;
    std::string version;
    std::string folder; // relative to the target, in ProductFolder.h's CheckFolder form
};

// Reads the first member of the package open at `fd` (from offset 0 with pread, so whoever else reads the same
// open file keeps its offset); false with a reason when it is missing, not first, not a regular file, larger than 4 KiB,
// not a JSON object with three non-empty strings (sku, version, folder), when the folder is not a plain relative
// path (CheckFolder), when the SKU holds "/" or blanks or control characters, or when
// the version is one the updater's comparison rule cannot read (ProductDescription::StringVersionToInt gives 0).
bool ReadManifest(int fd, Manifest& manifest, std::string& error);

// Reads a JSON object whose values are all strings, keeping the types (a number is not a string) and refusing
// duplicate keys. False with a reason.
bool ReadFlatJsonObject(const std::string& text, std::map<std::string, std::string>& members, std::string& error);

// The updater's own version rule (ProductDescription::StringVersionToInt): 0 for an unreadable version.
uint64_t VersionNumber(const std::string& version);
} // namespace Norvale::Trust
