#pragma once

// One release from a payload folder to a static site:
//
//   <site>/downloads/<SKU>-<version>-<md5 prefix>.dmg
//       the disk image (squashfs) holding <SKU>.pkg and <SKU>.pkg.sig;
//   <site>/api/resources/soft/<SKU>/mac/latest
//       the resources answer the updater asks for, pointing at that image;
//   <site>/downloads/<SKU>-<from>-to-<version>-<md5 prefix>.dmg
//       a delta from each of the last N earlier releases (tools/publish/DeltaWriter.h),
//       listed in the answer's "deltas";
//   <site>/releases/<SKU>/index.json
//       {"releases": [{"version", "image", "folder", "size", "md5"}]}, the full
//       images published so far, where the next publish finds its bases.
//
// Every input is checked before anything is written. Each file is written
// beside its place and renamed in, the image before the catalogue, so a
// publish cut at any point leaves the previous catalogue with its image, and
// a catalogue is never seen half written. The image's name carries the start
// of its MD5, so publishing never changes the bytes behind a URL that a
// client or a cache may already hold.

#include <cstdint>
#include <string>
#include <vector>

namespace Norvale::Publish {
struct Release
{
    std::string payloadDir;
    std::string folder; // the product folder in the payload; "" for the deepest one holding everything
    std::string sku;
    std::string version;
    std::string name;
    std::string baseUrl;         // http(s)://host[:port][/path], where <site> is served
    std::string osMin;           // optional, dotted version
    std::string osMax;           // optional, dotted version
    std::string releaseNotesUrl; // optional, http(s)
    std::string productPage;     // optional, http(s); the base URL when empty
    std::string privateKeyFile;
    std::string siteDir;
    int deltas = 3; // deltas from at most this many earlier releases of the index
};

// A delta image: from an earlier release to this one.
struct PublishedDelta
{
    std::string fromVersion;
    std::string imagePath;
    std::string permalink;
    uint64_t size = 0;
    std::string md5;
};

struct Published
{
    std::string imagePath;
    std::string cataloguePath;
    std::string permalink;
    std::string publicKey; // base64 line of the key that signed the package
    uint64_t size = 0;
    std::string md5;
    std::vector<PublishedDelta> deltas;
    std::string indexPath;
    std::vector<std::string> notes; // earlier releases no delta could be made from, and why
};

// Checks the release's texts and files; false with a reason. Writes nothing.
bool CheckRelease(const Release& release, std::string& error);

// Builds, signs and places the release. False with a reason; what was
// written up to then is removed again, except an image already placed, which
// no catalogue names yet.
bool PublishRelease(const Release& given, Published& published, std::string& error);

// The resources answer for the release, as the updater reads it.
// `deltas` go into the entry's optional "deltas" list, which older updaters ignore.
std::string CatalogueText(const Release& release, const std::string& permalink, uint64_t size, const std::string& md5,
                          const std::vector<PublishedDelta>& deltas = {});

// The test hook: with NORVALE_PUBLISH_KILL_POINT=image-placed (or deltas-placed) the tool
// kills itself right after placing the image (or the delta images), as a power cut would.
inline const char* const kKillPointVariable = "NORVALE_PUBLISH_KILL_POINT";
} // namespace Norvale::Publish
