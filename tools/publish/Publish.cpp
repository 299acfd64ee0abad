/*
 * Publishes one release to a site folder: it checks the release, builds a signed package into a
 * work folder, packs it into a squashfs image, then builds delta images from older releases listed
 * in the site's index. The images are renamed into downloads/, then the catalogue the updater
 * reads is replaced, and last the index gets the new entry. That order means the catalogue names
 * only images already in place, and a failure after it only costs the index entry. CreatedFolders
 * and WorkFolder undo their folders when a run returns early; unplace removes images this run
 * newly placed.
 */
#include "tools/trust/UniqueFd.h"
#include "tools/publish/Publish.h"

#include "platform/linux/Process.h"
#include "tools/publish/DeltaWriter.h"
#include "tools/publish/Json.h"
#include "tools/publish/PackageWriter.h"
#include "tools/trust/Manifest.h"
#include "tools/trust/Signing.h"
#include "tools/trust/StrictJson.h"

#include <nlohmann/json.hpp>

#include <Poco/Exception.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include <openssl/evp.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace Norvale::Publish {
namespace {
constexpr const char* kImageTool = "mksquashfs";
constexpr const char* kUnpackTool = "unsquashfs";
constexpr const char* kIndexName = "index.json";
// Image names carry the first 12 of the 32 hex digits of the image's MD5, so different bytes get
// different names.
constexpr std::size_t kMd5PrefixLength = 12;

using Fd = Norvale::Trust::UniqueFd;

// Reads errno, so it must be called right after the failing call, before anything else can change
// errno.
std::string SystemError(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// The space (0x20) counts as blank; bytes above 0x7f, such as UTF-8 letters, pass.
bool HasBlankOrControl(const std::string& text)
{
    for (const char c : text)
    {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f)
            return true;
    }
    return false;
}

// Unlike HasBlankOrControl, spaces pass, so a product name may hold words.
bool HasControl(const std::string& text)
{
    for (const char c : text)
    {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f)
            return true;
    }
    return false;
}

// The SKU names a folder of the site and goes unescaped into the URL the
// updater asks for: besides the manifest's rule (no "/", blanks or control
// characters), nothing that ends a URL path or escapes in it.
bool CheckSku(const std::string& sku, std::string& error)
{
    // "." and ".." are refused because as a folder name they would name the site folder itself or
    // its parent.
    if (sku.empty() || sku == "." || sku == ".." || sku.find_first_of("/?#%\\") != std::string::npos ||
        HasBlankOrControl(sku))
    {
        error = "the SKU \"" + sku +
                "\" cannot name a product: it must be non-empty and hold no \"/\", blank, "
                "control character, \"?\", \"#\", \"%\" or \"\\\"";
        return false;
    }
    return true;
}

// The version names the image file too. The updater's rule ignores what
// follows a fourth dot, so it alone would let "1.2.3.4./x" through.
bool CheckVersion(const std::string& what, const std::string& version, std::string& error)
{
    // A VersionNumber of 0 is taken as a version the updater cannot compare.
    if (Trust::VersionNumber(version) == 0)
    {
        error = what + " \"" + version + "\" is not one the updater can compare (dotted numbers: 2.0, 2.0.1)";
        return false;
    }
    // Only letters, digits and ". + - _" pass, so the "/" in "1.2.3.4./x" is refused here.
    if (version.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.+-_") !=
        std::string::npos)
    {
        error = what + " \"" + version + "\" holds characters that cannot go in a file name";
        return false;
    }
    return true;
}

// An absolute http or https URL with a host; the text without trailing
// slashes in `normal`. A base URL gets paths appended, so it may not carry a
// query or a fragment.
bool CheckHttpUrl(const std::string& what, const std::string& text, bool base, std::string& normal, std::string& error)
{
    const std::string refused = what + " \"" + text + "\" is not an http:// or https:// URL";
    // ReleaseNotesHtml puts the URL into an HTML attribute escaping only "&", so quotes and angle
    // brackets are refused before parsing.
    if (text.empty() || HasBlankOrControl(text) || text.find_first_of("\"<>\\") != std::string::npos)
    {
        error = refused;
        return false;
    }
    try
    {
        // Poco::URI throws a Poco::Exception on text it cannot parse, caught below as a refusal.
        const Poco::URI uri(text);
        const std::string scheme = Poco::toLower(uri.getScheme());
        if ((scheme != "http" && scheme != "https") || uri.getHost().empty())
        {
            error = refused;
            return false;
        }
    }
    catch (const Poco::Exception&)
    {
        error = refused;
        return false;
    }
    // Only a base URL is held to this; a product page or release notes link may carry a query.
    if (base && text.find_first_of("?#") != std::string::npos)
    {
        error = what + " \"" + text + "\" holds a query or a fragment; paths are appended to it";
        return false;
    }
    normal = text;
    while (normal.back() == '/')
        normal.pop_back();
    return true;
}

// Searches PATH like a shell would, taking the first regular, executable file; with PATH unset or
// empty it searches "/usr/bin:/bin".
bool FindOnPath(const std::string& program, std::string& found)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr && *path != '\0' ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // Using "<=" lets a last segment run to the end of the text; afterwards start is size + 1 and
    // the loop stops.
    while (start <= dirs.size())
    {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        const std::string dir = dirs.substr(start, end - start);
        // Empty segments, as in "a::b" or a trailing colon, are skipped rather than taken as the
        // current folder.
        if (!dir.empty())
        {
            const std::string candidate = std::string(dir).append("/").append(program);
            struct stat info
            {};
            if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(candidate.c_str(), X_OK) == 0)
            {
                found = candidate;
                return true;
            }
        }
        start = end + 1;
    }
    return false;
}

// Folders this run created, removed again (when still empty) if it fails.
class CreatedFolders
{
public:
    // Folders go in reverse order of creation, children before parents; rmdir fails on a folder
    // that is not empty, so anything holding files stays.
    ~CreatedFolders()
    {
        if (mKeep)
            return;
        for (auto it = mFolders.rbegin(); it != mFolders.rend(); ++it)
            rmdir(it->c_str());
    }
    // Creates `dir` and its missing parents (0755).
    bool Make(const std::string& dir, std::string& error)
    {
        // Visits each prefix of `dir` ending before a "/" and then `dir` itself: for
        // "/srv/site/downloads" that is "/srv", "/srv/site", "/srv/site/downloads".
        std::string path;
        std::size_t pos = 0;
        while (pos != std::string::npos)
        {
            // Searching from pos + 1 skips a leading "/", so an absolute path never yields an
            // empty first prefix.
            pos = dir.find('/', pos + 1);
            path = dir.substr(0, pos);
            if (path.empty())
                continue;
            struct stat info
            {};
            if (stat(path.c_str(), &info) == 0)
            {
                if (!S_ISDIR(info.st_mode))
                {
                    error = path + " is not a folder";
                    return false;
                }
                continue;
            }
            // chmod after mkdir gives exactly 0755 whatever the umask is.
            if (mkdir(path.c_str(), 0755) != 0 || chmod(path.c_str(), 0755) != 0)
            {
                error = SystemError("cannot create " + path);
                return false;
            }
            // Only folders made here are recorded, so folders that existed before are never
            // removed.
            mFolders.push_back(path);
        }
        return true;
    }
    void Keep() { mKeep = true; }

private:
    std::vector<std::string> mFolders;
    bool mKeep = false;
};

// Removes a folder tree this run made (no symlinks are followed: none are made).
void RemoveTree(const std::string& dir)
{
    // lstat means a link is unlinked rather than followed; errors are ignored and whatever cannot
    // be removed stays.
    if (DIR* d = opendir(dir.c_str()))
    {
        while (const dirent* entry = readdir(d))
        {
            const std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            const std::string path = std::string(dir).append("/").append(name);
            struct stat info
            {};
            if (lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
                RemoveTree(path);
            else
                unlink(path.c_str());
        }
        closedir(d);
    }
    rmdir(dir.c_str());
}

class WorkFolder
{
public:
    bool Make(const std::string& parent, std::string& error)
    {
        // The work folder is made inside downloads/ so finished images sit on the same file system
        // and can be renamed into place.
        std::string pattern = parent + "/.publish-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
        {
            error = SystemError("cannot create a work folder in " + parent);
            return false;
        }
        mPath = pattern;
        return true;
    }
    // Removes the whole tree, including any image not yet renamed out of it; placed images have
    // already left it.
    ~WorkFolder()
    {
        if (!mPath.empty())
            RemoveTree(mPath);
    }
    const std::string& Path() const { return mPath; }

private:
    std::string mPath;
};

// Flushing the folder itself makes the creations and renames in it durable, not just the file
// contents.
bool SyncFolder(const std::string& dir, std::string& error)
{
    Fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.Get() < 0 || fsync(fd.Get()) != 0)
    {
        error = SystemError("cannot flush " + dir);
        return false;
    }
    return true;
}

// Writes `bytes` to a new file beside `path` and renames it over `path`.
bool ReplaceFile(const std::string& path, const std::string& bytes, std::string& error)
{
    // The temporary file sits in the same folder, so the rename replaces `path` in one step:
    // readers see the old bytes or the new, never a partial file.
    const std::string dir = path.substr(0, path.rfind('/'));
    std::string temp = dir + "/." + path.substr(path.rfind('/') + 1) + ".XXXXXX";
    // mkstemp creates the file 0600, hence the fchmod to 0644 below.
    Fd fd(mkstemp(temp.data()));
    if (fd.Get() < 0)
    {
        error = SystemError("cannot create a file in " + dir);
        return false;
    }
    if (fchmod(fd.Get(), 0644) != 0 || !Trust::WriteAll(fd.Get(), bytes) || fsync(fd.Get()) != 0 ||
        rename(temp.c_str(), path.c_str()) != 0)
    {
        if (error.empty())
            error = SystemError("cannot write " + path);
        // On any failure the temporary file is removed and `path` keeps its old contents.
        unlink(temp.c_str());
        return false;
    }
    return SyncFolder(dir, error);
}

// Runs `argv` with its output discarded; a tool that exits non-zero or dies from a signal counts
// as failed.
bool RunTool(const std::vector<std::string>& argv, const std::string& failure, std::string& error)
{
    Norvale::Platform::ProcessOptions options;
    options.output = Norvale::Platform::ProcessOptions::Output::kNull;
    const Norvale::Platform::ProcessResult result = Norvale::Platform::RunProcess(argv, options);
    if (!result.started)
    {
        error = "cannot run " + argv[0] + ": " + std::strerror(result.error);
        return false;
    }
    const int status = result.status;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    {
        error = argv[0] + " " + failure;
        return false;
    }
    return true;
}

// -noappend makes the tool write a new image instead of adding to an existing file at `image`.
bool RunImageTool(const std::string& tool, const std::string& source, const std::string& image, std::string& error)
{
    // Fixed times and root ownership: the same package gives the same image.
    return RunTool({tool, source, image, "-noappend", "-no-progress", "-quiet", "-all-root", "-no-xattrs", "-mkfs-time",
                    "0", "-all-time", "0"},
                   "could not build the disk image", error);
}

// Reads in 256 KiB chunks, retrying reads interrupted by a signal; `size` is the count of bytes
// digested.
bool Md5OfFile(const std::string& path, uint64_t& size, std::string& md5, std::string& error)
{
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (fd.Get() < 0 || !context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1)
    {
        error = SystemError("cannot read " + path);
        return false;
    }
    std::vector<char> buffer(std::size_t{256} * 1024);
    size = 0;
    while (true)
    {
        const ssize_t got = read(fd.Get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
        {
            error = SystemError("cannot read " + path);
            return false;
        }
        if (got == 0)
            break;
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got));
        size += static_cast<uint64_t>(got);
    }
    md5 = Trust::FinishDigestHex(context.get());
    return true;
}

// Writes `folder`/<SKU>.pkg with `write`, reads it back with the helper's own rules and signs it.
bool BuildSignedPackage(const Release& release, const Trust::PrivateKey& key, const std::string& folder,
                        const std::function<bool(int, std::string&)>& write, std::string& error)
{
    // O_EXCL and O_NOFOLLOW make the open fail rather than reuse an existing file or follow a
    // link.
    const std::string package = folder + "/" + release.sku + ".pkg";
    // Opened for reading too: the same descriptor is read back for the manifest, signed and
    // verified.
    Fd fd(open(package.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.Get() < 0)
    {
        error = SystemError("cannot create " + package);
        return false;
    }
    if (!write(fd.Get(), error))
        return false;
    if (fsync(fd.Get()) != 0)
    {
        error = SystemError("cannot write " + package);
        return false;
    }
    // Read back with the helper's own rules before anything is signed.
    Trust::Manifest manifest;
    if (!Trust::ReadManifest(fd.Get(), manifest, error))
    {
        error = "the package just built is not readable: " + error;
        return false;
    }
    std::string signature;
    // The signature is checked against the public half of the key before it is stored.
    if (!Trust::SignFile(key, fd.Get(), signature, error) ||
        !Trust::VerifyFile(key.Public(), fd.Get(), signature, error))
        return false;

    const std::string signatureFile = package + Trust::kSignatureSuffix;
    // The signature file sits beside the package in `folder`, so both end up in the image.
    Fd sig(open(signatureFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (sig.Get() < 0 || !Trust::WriteAll(sig.Get(), signature + "\n") || fsync(sig.Get()) != 0)
    {
        if (error.empty())
            error = SystemError("cannot write " + signatureFile);
        return false;
    }
    return true;
}

// An image in the work folder: `content` packed, flushed, its size and MD5 taken.
bool BuildImage(const std::string& tool, const std::string& content, const std::string& built, uint64_t& size,
                std::string& md5, std::string& error)
{
    // The image is reopened after the tool has run so that its mode is set to 0644 and its bytes
    // flushed before it is placed.
    if (!RunImageTool(tool, content, built, error) || !Md5OfFile(built, size, md5, error))
        return false;
    Fd image(open(built.c_str(), O_RDONLY | O_CLOEXEC));
    if (image.Get() < 0 || fchmod(image.Get(), 0644) != 0 || fsync(image.Get()) != 0)
    {
        error = SystemError("cannot write " + built);
        return false;
    }
    return true;
}

// Full and delta packages both take their manifest from here, so they name the same SKU, version
// and folder.
Trust::Manifest ReleaseManifest(const Release& release)
{
    Trust::Manifest manifest;
    manifest.sku = release.sku;
    manifest.version = release.version;
    manifest.folder = release.folder;
    return manifest;
}

// One release in the site's index; image is only a file name, and folder and md5 may be empty when
// the index lacked them.
struct IndexEntry
{
    std::string version;
    std::string image; // file name in downloads/
    std::string folder;
    uint64_t size = 0;
    std::string md5;
};

// The site's list of full images; an absent index is an empty one.
bool ReadIndex(const std::string& path, std::vector<IndexEntry>& entries, std::string& error)
{
    entries.clear();
    Fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.Get() < 0)
    {
        // No index yet, as for a site's first release, gives an empty list.
        if (errno == ENOENT)
            return true;
        error = SystemError("cannot read " + path);
        return false;
    }
    std::string text;
    char buffer[65536];
    ssize_t got = 0;
    // Only about 16 MiB are read; a longer file is cut short and so fails to parse and is refused
    // as damaged.
    while ((got = read(fd.Get(), buffer, sizeof buffer)) > 0 && text.size() < (16u << 20))
        text.append(buffer, static_cast<std::size_t>(got));
    nlohmann::json root;
    const std::string damaged = "the release index " + path + " is damaged";
    if (got < 0 || !Trust::ParseStrictJson(text, root, error) || !root.is_object() || !root.contains("releases") ||
        !root["releases"].is_array())
    {
        error = damaged + (error.empty() ? "" : ": " + error);
        return false;
    }
    for (const auto& item : root["releases"])
    {
        const auto field = [&item](const char* key) {
            return item.is_object() && item.contains(key) && item[key].is_string() ? item[key].get<std::string>()
                                                                                   : std::string();
        };
        IndexEntry entry{field("version"), field("image"), field("folder"), 0, field("md5")};
        // An entry needs a version, an image name without "/" and an unsigned number as its size;
        // any bad entry makes the whole index damaged.
        if (entry.version.empty() || entry.image.empty() || entry.image.find('/') != std::string::npos ||
            !item.contains("size") || !item["size"].is_number_unsigned())
        {
            error = damaged;
            return false;
        }
        entry.size = item["size"].get<uint64_t>();
        entries.push_back(entry);
    }
    return true;
}

// Writes the entries in the order given, indented by 4.
std::string IndexText(const std::vector<IndexEntry>& entries)
{
    nlohmann::json releases = nlohmann::json::array();
    for (const auto& entry : entries)
        releases.push_back({{"version", entry.version},
                            {"image", entry.image},
                            {"folder", entry.folder},
                            {"size", entry.size},
                            {"md5", entry.md5}});
    return nlohmann::json{{"releases", releases}}.dump(4) + "\n";
}

// Only "&" is escaped: CheckHttpUrl has already refused quotes, angle brackets and blanks, so the
// URL cannot leave the attribute.
std::string ReleaseNotesHtml(const std::string& url)
{
    // The updater keeps this document as a local file: it sends the reader on.
    std::string escaped;
    for (const char c : url)
    {
        if (c == '&')
            escaped += "&amp;";
        else
            escaped += c;
    }
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"0; url=" +
           escaped + "\"><title>Release notes</title></head>\n<body><p><a href=\"" + escaped +
           "\">Release notes</a></p></body></html>\n";
}
} // namespace

// Checks run cheapest first; `url` only receives the normal forms, which CheckRelease does not
// use.
bool CheckRelease(const Release& release, std::string& error)
{
    if (!CheckSku(release.sku, error) || !CheckVersion("the version", release.version, error))
        return false;
    // Also catches an empty name, since find_first_not_of then finds nothing.
    if (release.name.find_first_not_of(" \t") == std::string::npos || HasControl(release.name))
    {
        error = "the product needs a name, on one line";
        return false;
    }
    std::string url;
    if (!CheckHttpUrl("the base URL", release.baseUrl, true, url, error))
        return false;
    if (!release.productPage.empty() && !CheckHttpUrl("the product page", release.productPage, false, url, error))
        return false;
    if (!release.releaseNotesUrl.empty() &&
        !CheckHttpUrl("the release notes link", release.releaseNotesUrl, false, url, error))
        return false;
    if (!release.osMin.empty() && !CheckVersion("the lowest OS version", release.osMin, error))
        return false;
    if (!release.osMax.empty() && !CheckVersion("the highest OS version", release.osMax, error))
        return false;
    // The highest version is padded with a large last part so it covers its own minor versions: a
    // lowest of 12.3 against a highest of 12 compares against "12.65535" and passes.
    if (!release.osMin.empty() && !release.osMax.empty() &&
        Trust::VersionNumber(release.osMin) > Trust::VersionNumber(release.osMax + ".65535"))
    {
        error = "the lowest OS version " + release.osMin + " is above the highest " + release.osMax;
        return false;
    }

    struct stat info
    {};
    if (release.payloadDir.empty() || stat(release.payloadDir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    {
        error = "the payload folder \"" + release.payloadDir + "\" does not exist";
        return false;
    }
    // A copy, because only whether the folder is found matters here; PublishRelease finds it
    // again.
    std::string folder = release.folder;
    if (!FindProductFolder(release.payloadDir, folder, error))
        return false;
    // Only that the key exists is checked here; PublishRelease loads and parses it.
    if (release.privateKeyFile.empty() || stat(release.privateKeyFile.c_str(), &info) != 0)
    {
        error = "the private key \"" + release.privateKeyFile + "\" does not exist";
        return false;
    }
    // A site folder that does not exist yet passes; it is created while publishing. Only an
    // existing non-folder is refused.
    if (release.siteDir.empty() || (stat(release.siteDir.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)))
    {
        error = "the site \"" + release.siteDir + "\" is not a folder";
        return false;
    }
    // Zero deltas is allowed and builds none.
    if (release.deltas < 0)
    {
        error = "the number of deltas cannot be negative";
        return false;
    }
    return true;
}

// Builds the catalogue JSON by hand in a fixed layout, each value quoted with JsonString; every
// field line ends in a comma and the checksum line, always last, has none, so the object stays
// valid.
std::string CatalogueText(const Release& release, const std::string& permalink, uint64_t size, const std::string& md5,
                          const std::vector<PublishedDelta>& deltas)
{
    std::string base;
    std::string ignored;
    // The release was already checked, so the error is ignored and only the normalized base is
    // taken.
    CheckHttpUrl("", release.baseUrl, true, base, ignored);
    // Without a product page the site's base URL with one trailing "/" is used.
    const std::string productPage = release.productPage.empty() ? base + "/" : release.productPage;

    std::string entry;
    const auto field = [&entry](const std::string& key, const std::string& value) {
        entry += "            " + JsonString(key) + ": " + value + ",\n";
    };
    field("product_sku", JsonString(release.sku));
    field("name", JsonString(release.name));
    field("version", JsonString(release.version));
    field("permalink", JsonString(permalink));
    field("links", "{\"product_page\": {\"href\": " + JsonString(productPage) + "}}");
    if (!release.releaseNotesUrl.empty())
        field("release_notes_html", JsonString(ReleaseNotesHtml(release.releaseNotesUrl)));
    if (!release.osMin.empty())
        field("platform_min_version", JsonString(release.osMin));
    if (!release.osMax.empty())
        field("platform_max_version", JsonString(release.osMax));
    field("size", std::to_string(size));
    if (!deltas.empty())
    {
        std::string list;
        for (const auto& delta : deltas)
        {
            // Every delta names the release's folder, as DeltaBases only picks earlier releases
            // with that same folder.
            list += std::string(list.empty() ? "" : ",") +
                    "\n                {\"from_version\": " + JsonString(delta.fromVersion) +
                    ", \"folder\": " + JsonString(release.folder) + ", \"permalink\": " + JsonString(delta.permalink) +
                    ", \"size\": " + std::to_string(delta.size) + ", \"md5\": " + JsonString(delta.md5) + "}";
        }
        field("deltas", "[" + list + "\n            ]");
    }
    entry += "            \"checksum\": " + JsonString(md5) + "\n";
    return "{\n    \"total\": 1,\n    \"resources\": [\n        {\n" + entry + "        }\n    ]\n}\n";
}

namespace {
// A delta from the earlier release `base` to the one whose package is `package`, built in `work`
// and left there as `built`. False with a reason; the publish goes on without it.
bool BuildDelta(const Release& release, const Trust::PrivateKey& key, const std::string& imageTool,
                const std::string& unpackTool, const std::string& downloads, const IndexEntry& base,
                const std::string& work, const std::string& built, PublishedDelta& delta, std::string& error)
{
    // The earlier image is unpacked, its package's product folder extracted into baseTree, and a
    // delta from that tree to the payload's folder is written as a signed package in `content` and
    // packed into `built`.
    const std::string unpacked = work + "/unpacked";
    const std::string baseTree = work + "/base";
    const std::string content = work + "/image";
    if (!RunTool({unpackTool, "-no-progress", "-d", unpacked, downloads + "/" + base.image},
                 "could not read the image " + base.image, error))
        return false;
    if (mkdir(baseTree.c_str(), 0755) != 0 || mkdir(content.c_str(), 0755) != 0)
    {
        error = SystemError("cannot create a work folder in " + work);
        return false;
    }
    // The earlier image is expected to hold a package named <SKU>.pkg, as BuildSignedPackage names
    // them.
    if (!ExtractFolder(unpacked + "/" + release.sku + ".pkg", release.folder, baseTree, error))
        return false;
    const Trust::Manifest manifest = ReleaseManifest(release);
    const std::string newTree = release.payloadDir + "/" + release.folder;
    Trust::DeltaManifest written;
    const auto write = [&](int fd, std::string& reason) {
        return WriteDeltaPackage(baseTree, base.version, newTree, manifest, fd, written, reason);
    };
    // Set before building so the caller can name the earlier version even when the build fails.
    delta.fromVersion = base.version;
    return BuildSignedPackage(release, key, content, write, error) &&
           BuildImage(imageTool, content, built, delta.size, delta.md5, error);
}

// The earlier releases of the index to make deltas from: the same folder, an older version,
// newest first, at most `count`.
std::vector<IndexEntry> DeltaBases(const std::vector<IndexEntry>& index, const Release& release)
{
    // With an index holding 1.0, 1.1 and 2.0 of the same folder, a release of 2.1 with deltas = 2
    // gets 2.0 and 1.1; entries of an equal version number are left out.
    std::vector<IndexEntry> bases;
    for (const auto& entry : index)
    {
        if (entry.folder == release.folder &&
            Trust::VersionNumber(entry.version) < Trust::VersionNumber(release.version))
            bases.push_back(entry);
    }
    std::sort(bases.begin(), bases.end(), [](const IndexEntry& a, const IndexEntry& b) {
        return Trust::VersionNumber(a.version) > Trust::VersionNumber(b.version);
    });
    if (bases.size() > static_cast<std::size_t>(release.deltas))
        bases.resize(static_cast<std::size_t>(release.deltas));
    return bases;
}

// For SKU "App" from "1.0" to "1.1" with an MD5 starting "0123456789ab", this gives
// "App-1.0-to-1.1-0123456789ab.dmg".
std::string DeltaImageName(const Release& release, const std::string& from, const std::string& md5)
{
    return release.sku + "-" + from + "-to-" + release.version + "-" + md5.substr(0, kMd5PrefixLength) + ".dmg";
}

// When the variable named by kKillPointVariable equals `point`, the process kills itself with
// SIGKILL, which skips every destructor, so a run cut off at that step can be reproduced.
void KillAt(const char* point)
{
    const char* killPoint = std::getenv(kKillPointVariable);
    if (killPoint != nullptr && std::strcmp(killPoint, point) == 0)
        (void)raise(SIGKILL);
}
} // namespace

bool PublishRelease(const Release& given, Published& published, std::string& error)
{
    if (!CheckRelease(given, error))
        return false;
    // The folder in its plain form, found once: the package, the deltas and the index all name it.
    Release release = given;
    // Recomputed here so the normal form of the folder goes into the package, the deltas and the
    // index alike.
    if (!FindProductFolder(release.payloadDir, release.folder, error))
        return false;
    Trust::PrivateKey key;
    if (!Trust::PrivateKey::LoadFile(release.privateKeyFile, key, error))
        return false;
    std::string imageTool;
    std::string unpackTool;
    // Both tools are required, even when no delta will be built.
    if (!FindOnPath(kImageTool, imageTool) || !FindOnPath(kUnpackTool, unpackTool))
    {
        error = std::string(kImageTool) + " or " + kUnpackTool + " was not found (Debian package squashfs-tools)";
        return false;
    }
    std::string base;
    CheckHttpUrl("the base URL", release.baseUrl, true, base, error);

    std::string site = release.siteDir;
    // Trailing slashes are dropped, but a lone "/" is kept.
    while (site.size() > 1 && site.back() == '/')
        site.pop_back();
    const std::string downloads = site + "/downloads";
    const std::string catalogueDir = site + "/api/resources/soft/" + release.sku + "/mac";
    const std::string indexDir = site + "/releases/" + release.sku;
    published.indexPath = indexDir + "/" + kIndexName;
    std::vector<IndexEntry> index;
    // The index is read before anything is written, so a damaged index stops the run before the
    // site changes.
    if (!ReadIndex(published.indexPath, index, error))
        return false;

    CreatedFolders created;
    // downloads/ must exist before the work folder can be made inside it.
    if (!created.Make(downloads, error))
        return false;
    WorkFolder work;
    if (!work.Make(downloads, error))
        return false;
    const std::string content = work.Path() + "/image";
    const std::string built = work.Path() + "/image.dmg";
    if (mkdir(content.c_str(), 0755) != 0)
    {
        error = SystemError("cannot create " + content);
        return false;
    }
    const auto writeFull = [&release](int fd, std::string& reason) {
        return WritePackage(release.payloadDir, ReleaseManifest(release), fd, reason);
    };
    if (!BuildSignedPackage(release, key, content, writeFull, error) ||
        !BuildImage(imageTool, content, built, published.size, published.md5, error))
        return false;

    // deltaBuilt[i] is the built file for published.deltas[i]; both grow only together.
    std::vector<std::string> deltaBuilt;
    for (const auto& from : DeltaBases(index, release))
    {
        const std::string dir = work.Path() + "/delta-" + std::to_string(deltaBuilt.size());
        PublishedDelta delta;
        std::string reason;
        if (mkdir(dir.c_str(), 0700) != 0)
        {
            error = SystemError("cannot create " + dir);
            return false;
        }
        if (!BuildDelta(release, key, imageTool, unpackTool, downloads, from, dir, dir + ".dmg", delta, reason))
        {
            // The reason is kept in published.notes with the version the delta was from.
            published.notes.push_back("no delta from " + from.version + ": " + reason);
            continue;
        }
        // Named by the delta's own MD5, so a rebuilt delta with different bytes never replaces an
        // older file of the same name.
        const std::string name = DeltaImageName(release, from.version, delta.md5);
        delta.imagePath = downloads;
        delta.imagePath.append("/").append(name);
        delta.permalink = base;
        delta.permalink.append("/downloads/").append(name);
        published.deltas.push_back(delta);
        deltaBuilt.push_back(dir + ".dmg");
    }

    // For SKU "App" at 2.1 this gives "App-2.1-" followed by 12 MD5 digits and ".dmg".
    const std::string imageName =
        release.sku + "-" + release.version + "-" + published.md5.substr(0, kMd5PrefixLength) + ".dmg";
    published.imagePath = downloads + "/" + imageName;
    published.permalink = base + "/downloads/" + imageName;
    published.cataloguePath = catalogueDir + "/latest";
    published.publicKey = key.Public().ToBase64();

    // An image of this name holds these very bytes (its name says so): a
    // republish of the same release only replaces it with itself.
    std::vector<std::string> placed;
    // Records only paths that did not exist before, so unplace never removes an image an earlier
    // publish placed.
    const auto place = [&placed, &error](const std::string& from, const std::string& to) {
        struct stat existing
        {};
        const bool existed = lstat(to.c_str(), &existing) == 0;
        if (rename(from.c_str(), to.c_str()) != 0)
        {
            error = SystemError("cannot place " + to);
            return false;
        }
        if (!existed)
            placed.push_back(to);
        return true;
    };
    const auto unplace = [&placed] {
        for (const auto& path : placed)
            unlink(path.c_str());
    };
    // The full image is placed and made durable before any delta.
    if (!place(built, published.imagePath) || !SyncFolder(downloads, error))
        return false;
    KillAt("image-placed");
    for (std::size_t i = 0; i < published.deltas.size(); ++i)
    {
        // If a delta cannot be placed, every image newly placed by this run, the full one
        // included, is removed.
        if (!place(deltaBuilt[i], published.deltas[i].imagePath))
        {
            unplace();
            return false;
        }
    }
    if (!SyncFolder(downloads, error))
        return false;
    KillAt("deltas-placed");

    // The catalogue is replaced only after all images are in place, so the updater never reads a
    // link to a missing image.
    if (!created.Make(catalogueDir, error) ||
        !ReplaceFile(published.cataloguePath,
                     CatalogueText(release, published.permalink, published.size, published.md5, published.deltas),
                     error))
    {
        unplace();
        return false;
    }

    // After the catalogue: a release the index lacks only costs later deltas from it.
    index.erase(std::remove_if(index.begin(), index.end(),
                               [&release](const IndexEntry& entry) { return entry.version == release.version; }),
                index.end());
    index.push_back(IndexEntry{release.version, imageName, release.folder, published.size, published.md5});
    // The catalogue is already live here, so nothing is unplaced and the created folders are kept.
    if (!created.Make(indexDir, error) || !ReplaceFile(published.indexPath, IndexText(index), error))
    {
        error = "published, but the release index was not updated: " + error;
        created.Keep();
        return false;
    }
    // On success the folders created along the way stay; the work folder is still removed when
    // `work` goes out of scope.
    created.Keep();
    return true;
}
} // namespace Norvale::Publish
