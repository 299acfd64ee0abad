#pragma once

// What a package says it is. Its bytes are covered by the publisher's
// signature, so a signed package cannot be passed off as another product or
// another version.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Norvale::Trust {
// Every package starts with this member: a small JSON object {"sku": "...", "version": "...", "folder": "..."}
// that binds the signed bytes to a product, a version and the one folder below the target that the product
// is (every other member lies inside it). It is never installed.
inline const char* const kManifestName = ".norvale-manifest.json";
// Largest manifest accepted, in bytes.
inline constexpr std::size_t kMaxManifestSize = 4096;
// A delta's manifest lists its members, so it may be larger.
inline constexpr std::size_t kMaxDeltaManifestSize = std::size_t{1024} * 1024;
// Largest file a delta member may expand to: it is built in memory.
inline constexpr uint64_t kMaxDeltaFileSize = 1ULL << 30;

// A delta member: the file at `path` in the new folder, as a zstd frame that expands to exactly
// `size` bytes, either by itself or (`patch`) against the base folder's file of the same path.
struct DeltaMember
{
    std::string path;
    bool patch = false;
    uint64_t size = 0;
};

// What a delta package adds to its manifest. A tree is the hash of a product folder's canonical
// listing (tools/delta/Tree.h).
struct DeltaManifest
{
    std::string baseVersion;
    std::string baseTree;
    std::string tree;
    std::vector<DeltaMember> members;
    std::vector<std::string> removed; // paths of the base folder that the new one lacks
};

struct Manifest
{
    std::string sku;
    std::string version;
    std::string folder; // relative to the target, in ProductFolder.h's CheckFolder form
    bool isDelta = false;
    DeltaManifest delta; // only for a delta
};

// Reads the first member of the package open at `fd` (from offset 0 with pread, so whoever else reads the same
// open file keeps its offset); false with a reason when it is missing, not first, not a regular file, larger than 4 KiB,
// not a JSON object with three non-empty strings (sku, version, folder), when the folder is not a plain relative
// path (CheckFolder), when the SKU holds "/" or blanks or control characters, or when
// the version is one the updater's comparison rule cannot read (ProductDescription::StringVersionToInt gives 0).
// A delta's manifest may reach 1 MiB and adds "base" {"version", "tree"}, "tree", "members" [{"path",
// "kind" ("patch" or "whole"), "size"}] and "removed" [paths]: every path inside the folder, each named once,
// each size within kMaxDeltaFileSize, each tree 64 lowercase hex digits. A key given twice, a value of the
// wrong type or an unknown key refuses it.
bool ReadManifest(int fd, Manifest& manifest, std::string& error);

// The same rules for a manifest's text.
bool ParseManifest(const std::string& text, Manifest& manifest, std::string& error);

// Whether a relative path stays inside its folder: "/"-separated non-empty parts, none "." or "..".
bool IsInsideFolder(const std::string& path);

// Reads a JSON object whose values are all strings, keeping the types (a number is not a string) and refusing
// duplicate keys. False with a reason.
bool ReadFlatJsonObject(const std::string& text, std::map<std::string, std::string>& members, std::string& error);

// The updater's own version rule (ProductDescription::StringVersionToInt): 0 for an unreadable version.
uint64_t VersionNumber(const std::string& version);
} // namespace Norvale::Trust
