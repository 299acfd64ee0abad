/*
 * Reads and checks the manifest at the head of a package. ReadManifest takes only the archive's
 * first member, which must be a regular file named kManifestName and within kMaxDeltaManifestSize,
 * and passes its text to ParseManifest. ParseManifest parses strict JSON and accepts only known
 * keys. It checks the SKU, version and folder, and when a "base" key is present it also checks the
 * delta fields through ParseDelta. Every failure fills `error` with a reason and returns false;
 * the Manifest is assigned only once every check has passed, so a refused manifest leaves the
 * caller's value as it was.
 */
#include "tools/trust/Manifest.h"

#include "tools/trust/PackageArchive.h"
#include "tools/trust/ProductFolder.h"
#include "tools/trust/StrictJson.h"
#include "updatemanager/src/resources/ProductDescription.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <set>

namespace Norvale::Trust {
namespace {
using json = nlohmann::json;

// Refuses '/', bytes up to 0x20 (controls and the space) and DEL; bytes from 0x80 up pass, so
// UTF-8 names are accepted. An empty SKU returns true here, and ParseManifest refuses it on its
// own.
bool IsUsableSku(const std::string& sku)
{
    for (const char c : sku)
    {
        // Without the cast a signed char would turn a UTF-8 lead byte such as 0xC3 into -61, which
        // passes `<= 0x20` and would be refused.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '/' || byte <= 0x20 || byte == 0x7f)
            return false;
    }
    return true;
}

// Lets each check set the reason and return false in one statement.
bool Refuse(const std::string& reason, std::string& error)
{
    error = reason;
    return false;
}

// Fails on the first key not in `known` and names that key. Keys that are missing are not checked
// here; Field reports those.
bool OnlyKeys(const json& object, std::initializer_list<const char*> known, const std::string& where,
              std::string& error)
{
    for (const auto& item : object.items())
    {
        if (std::find_if(known.begin(), known.end(), [&item](const char* k) { return item.key() == k; }) == known.end())
            return Refuse(where + " holds an unknown key \"" + item.key() + "\"", error);
    }
    return true;
}

// A present member of the right type; `what` names it in the reason.
const json* Field(const json& object, const char* key, json::value_t type, const std::string& what, std::string& error)
{
    const auto found = object.find(key);
    if (found == object.end())
    {
        error = "the manifest names no " + what;
        return nullptr;
    }
    // nlohmann stores negative integers as number_integer and fractions as number_float, so a size
    // of -1 or 1.5 fails this test.
    const bool typed = type == json::value_t::number_unsigned ? found->is_number_unsigned() : found->type() == type;
    if (!typed)
    {
        // The text names the member, e.g. "the manifest's member's size is not a whole number";
        // the last fallback covers types that no caller here passes.
        error = "the manifest's " + what + " is not " +
                (type == json::value_t::string            ? "a string"
                 : type == json::value_t::array           ? "a list"
                 : type == json::value_t::object          ? "an object"
                 : type == json::value_t::number_unsigned ? "a whole number"
                                                          : "of its type");
        return nullptr;
    }
    // Points into `object`, so it is valid only while that JSON value lives.
    return &*found;
}

// Exactly 64 lowercase hex characters, the text form of a SHA-256 digest; uppercase hex is
// refused.
bool IsTree(const std::string& text)
{
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

} // namespace

// Accepts only a relative path whose components are all non-empty and none of them is "." or "..",
// so the path cannot climb out of or name the folder itself. For "a/b" the loop reads "a", then
// "b", then stops because start is 4 and the size is 3; "a//b" fails on its empty middle part.
bool IsInsideFolder(const std::string& path)
{
    if (path.empty() || path.front() == '/' || path.back() == '/' || path.size() > 4096)
        return false;
    std::size_t start = 0;
    while (start <= path.size())
    {
        // When find gives npos the end is clamped to the size, so the last component, which
        // follows the final slash, is checked too.
        const std::size_t slash = std::min(path.find('/', start), path.size());
        const std::string part = path.substr(start, slash - start);
        // std::string can hold a NUL, which would cut the path short when it is later used as a C
        // string.
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos)
            return false;
        start = slash + 1;
    }
    return true;
}

namespace {
bool ParseDelta(const json& root, DeltaManifest& delta, std::string& error)
{
    // Field overwrites `error` on each miss, so when several fields are absent the reason names
    // the last one fetched.
    const json* base = Field(root, "base", json::value_t::object, "base", error);
    if (base == nullptr || !OnlyKeys(*base, {"version", "tree"}, "the manifest's base", error))
        return false;
    const json* baseVersion = Field(*base, "version", json::value_t::string, "base version", error);
    const json* baseTree = Field(*base, "tree", json::value_t::string, "base tree", error);
    const json* tree = Field(root, "tree", json::value_t::string, "tree", error);
    const json* members = Field(root, "members", json::value_t::array, "members", error);
    const json* removed = Field(root, "removed", json::value_t::array, "removed paths", error);
    if (!baseVersion || !baseTree || !tree || !members || !removed)
        return false;
    delta.baseVersion = baseVersion->get<std::string>();
    delta.baseTree = baseTree->get<std::string>();
    delta.tree = tree->get<std::string>();
    // Any text that the updater's own version parser maps to 0 is refused as a version.
    if (VersionNumber(delta.baseVersion) == 0)
        return Refuse("the manifest's base version \"" + delta.baseVersion + "\" is not a version", error);
    if (!IsTree(delta.baseTree) || !IsTree(delta.tree))
        return Refuse("the manifest's trees are not SHA-256 values", error);

    // Holds every member path seen so far, so a second entry for the same path is refused.
    std::set<std::string> named;
    for (const json& member : *members)
    {
        if (!member.is_object())
            return Refuse("a member of the manifest is not an object", error);
        if (!OnlyKeys(member, {"path", "kind", "size"}, "a member of the manifest", error))
            return false;
        const json* path = Field(member, "path", json::value_t::string, "member's path", error);
        const json* kind = Field(member, "kind", json::value_t::string, "member's kind", error);
        const json* size = Field(member, "size", json::value_t::number_unsigned, "member's size", error);
        if (!path || !kind || !size)
            return false;
        DeltaMember entry;
        entry.path = path->get<std::string>();
        entry.size = size->get<uint64_t>();
        const std::string kindText = kind->get<std::string>();
        if (kindText != "patch" && kindText != "whole")
            return Refuse("the member " + entry.path + " is of an unknown kind \"" + kindText + "\"", error);
        entry.patch = kindText == "patch";
        if (!IsInsideFolder(entry.path))
            return Refuse("the member \"" + entry.path + "\" names a path outside the folder", error);
        // Each member is bounded by its own size, apart from the bound on the whole manifest.
        if (entry.size > kMaxDeltaFileSize)
            return Refuse(
                "the member " + entry.path + " is larger than " + std::to_string(kMaxDeltaFileSize) + " bytes", error);
        if (!named.insert(entry.path).second)
            return Refuse("the manifest names " + entry.path + " twice", error);
        delta.members.push_back(entry);
    }
    for (const json& path : *removed)
    {
        if (!path.is_string())
            return Refuse("a removed path of the manifest is not a string", error);
        const std::string text = path.get<std::string>();
        if (!IsInsideFolder(text))
            return Refuse("the removed path \"" + text + "\" is outside the folder", error);
        delta.removed.push_back(text);
    }
    return true;
}
} // namespace

bool ParseManifest(const std::string& text, Manifest& manifest, std::string& error)
{
    json root;
    if (!ParseStrictJson(text, root, error))
    {
        error = "the manifest is " + error;
        return false;
    }
    if (!root.is_object())
        return Refuse("the manifest is not a JSON object", error);
    // The presence of "base" alone decides the form, and it widens the set of allowed top-level
    // keys.
    const bool isDelta = root.contains("base");
    if (!OnlyKeys(root,
                  isDelta ? std::initializer_list<const char*>{"sku", "version", "folder", "base", "tree", "members",
                                                               "removed"}
                          : std::initializer_list<const char*>{"sku", "version", "folder"},
                  "the manifest", error))
        return false;
    // This bound applies only to full manifests; delta manifests are bounded only by
    // kMaxDeltaManifestSize in ReadManifest. It is checked after parsing, so an oversized text is
    // still parsed first.
    if (!isDelta && text.size() > kMaxManifestSize)
        return Refuse("the manifest is larger than " + std::to_string(kMaxManifestSize) + " bytes", error);
    const json* sku = Field(root, "sku", json::value_t::string, "SKU", error);
    if (sku == nullptr)
        return false;
    const json* version = Field(root, "version", json::value_t::string, "version", error);
    if (version == nullptr)
        return false;
    const std::string skuText = sku->get<std::string>();
    const std::string versionText = version->get<std::string>();
    if (skuText.empty())
        return Refuse("the manifest names no SKU", error);
    if (versionText.empty())
        return Refuse("the manifest names no version", error);
    if (!IsUsableSku(skuText))
        return Refuse("the manifest's SKU holds \"/\", a blank or a control character", error);
    if (VersionNumber(versionText) == 0)
        return Refuse("the manifest's version \"" + versionText + "\" is not a version", error);
    if (!root.contains("folder"))
        return Refuse("the manifest names no product folder", error);
    const json* named = Field(root, "folder", json::value_t::string, "folder", error);
    if (named == nullptr)
        return false;
    const std::string folder = named->get<std::string>();
    // The reason from CheckFolder is prefixed so that it names its source.
    if (!CheckFolder(folder, error))
    {
        error = "the manifest's folder: " + error;
        return false;
    }
    // The delta is parsed into a local copy so a failure in ParseDelta leaves `manifest`
    // untouched.
    DeltaManifest delta;
    if (isDelta && !ParseDelta(root, delta, error))
        return false;
    manifest.sku = skuText;
    manifest.version = versionText;
    manifest.folder = folder;
    manifest.isDelta = isDelta;
    manifest.delta = std::move(delta);
    return true;
}

// Every value must be a string, so nested objects, numbers and null are refused; `members` is
// replaced only when every value passes.
bool ReadFlatJsonObject(const std::string& text, std::map<std::string, std::string>& members, std::string& error)
{
    json root;
    if (!ParseStrictJson(text, root, error, 1))
        return false;
    if (!root.is_object())
        return Refuse("not a JSON object", error);
    std::map<std::string, std::string> read;
    for (const auto& item : root.items())
    {
        if (!item.value().is_string())
            return Refuse("\"" + item.key() + "\" is not a string", error);
        read[item.key()] = item.value().get<std::string>();
    }
    members = std::move(read);
    return true;
}

uint64_t VersionNumber(const std::string& version)
{
    return UpdateManager::ProductDescription::StringVersionToInt(version);
}

// Only the first header is read. A package whose first member is anything other than the manifest
// is refused before any later member is looked at.
bool ReadManifest(int fd, Manifest& manifest, std::string& error)
{
    PackageArchive package(fd);
    if (!package.Open(error))
    {
        error = "the package is damaged: " + error;
        return false;
    }
    archive* a = package.Handle();
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(a, &entry);
    if (status == ARCHIVE_EOF)
    {
        error = "the package is empty: it has no manifest";
        return false;
    }
    if (status != ARCHIVE_OK)
    {
        error = "the package is damaged: " + package.Error("unreadable first member");
        return false;
    }
    const char* name = archive_entry_pathname(entry);
    if (!name || std::strcmp(name, kManifestName) != 0)
    {
        error = std::string("the package does not start with its manifest ") + kManifestName;
        return false;
    }
    // A hardlink entry carries no data of its own, so it is refused even when it is typed as a
    // regular file.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr)
    {
        error = "the manifest is not a regular file";
        return false;
    }
    // The declared size is checked before reading. The loop checks the real total again, because
    // the data read need not match what the header says.
    if (!archive_entry_size_is_set(entry) || archive_entry_size(entry) < 0 ||
        static_cast<uint64_t>(archive_entry_size(entry)) > kMaxDeltaManifestSize)
    {
        error = "the manifest is larger than " + std::to_string(kMaxDeltaManifestSize) + " bytes";
        return false;
    }
    std::string text;
    char buffer[16384];
    while (true)
    {
        const la_ssize_t got = archive_read_data(a, buffer, sizeof buffer);
        if (got < 0)
        {
            error = "the package is damaged: " + package.Error("unreadable manifest");
            return false;
        }
        if (got == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
        // Stops as soon as the text passes the bound, so a member that lies about its size cannot
        // grow the string without limit.
        if (text.size() > kMaxDeltaManifestSize)
        {
            error = "the manifest is larger than " + std::to_string(kMaxDeltaManifestSize) + " bytes";
            return false;
        }
    }
    // The delta bound is the only size applied so far; ParseManifest applies the smaller
    // kMaxManifestSize to full manifests.
    return ParseManifest(text, manifest, error);
}
} // namespace Norvale::Trust
