#include "updatemanager/src/resources/ProductDescription.h"

#include <fstream>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/optional.hpp>

#include <Poco/URI.h>

#include "basictools/CSingleton.h"
#include "basictools/logger/CLog.h"
#include "basictools/resources.h"
#include "platform/os/OsVersion.h"

namespace Norvale::UpdateManager {
namespace {
constexpr const char* kLogCategory = "description";

// One version component: an optional sign, then 1+ decimal digits worth at most
// 65535. A leading "-" negates modulo 65536, the way a conversion to an
// unsigned 16-bit number reads it.
bool PartToUInt16(const std::string& text, std::size_t begin, std::size_t end, uint16_t& out)
{
    // A sign needs digits after it: "+" or "-" alone leaves begin == end and fails below.
    bool negate = false;
    if (begin < end && (text[begin] == '+' || text[begin] == '-'))
    {
        negate = text[begin] == '-';
        ++begin;
    }
    // An empty component, as in "1..2" or after a trailing dot, is no number.
    if (begin == end)
        return false;
    uint32_t value = 0;
    for (std::size_t i = begin; i < end; ++i)
    {
        const char c = text[i];
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
        // The check runs on every digit, so value never passes 0xFFFF * 10 + 9 and cannot wrap;
        // "65535" passes, "65536" fails.
        if (value > 0xFFFF)
            return false;
    }
    // Examples: "-1" gives 0x10000 - 1 = 65535, and "-0" gives 0x10000 masked to 0.
    out = static_cast<uint16_t>(negate ? (0x10000u - value) & 0xFFFFu : value);
    return true;
}

// "size" is an unsigned count: the typed read alone would wrap "-5" around to
// 2^64 - 5, so any sign of negativity makes it unusable.
uint64_t ReadSize(const boost::property_tree::ptree& entry)
{
    const boost::optional<std::string> text = entry.get_optional<std::string>("size");
    // A missing "size" and any text with a minus give 0, which callers treat as unusable; a
    // non-numeric text also falls to the typed read's default of 0.
    if (!text || text->find('-') != std::string::npos)
        return 0;
    return entry.get<uint64_t>("size", 0);
}

// The optional "deltas" list; an older catalogue has none, and an entry that cannot be used is
// passed by, so the full image stays the way.
void ReadDeltas(const boost::property_tree::ptree& entry, ProductDescription& description)
{
    const auto list = entry.get_child_optional("deltas");
    if (!list)
        return;
    for (const auto& item : *list)
    {
        const boost::property_tree::ptree& offer = item.second;
        DeltaOffer delta;
        delta.fromVersion = offer.get<std::string>("from_version", "");
        delta.folder = offer.get<std::string>("folder", "");
        delta.permalink = offer.get<std::string>("permalink", "");
        delta.size = ReadSize(offer);
        delta.checksum = offer.get<std::string>("md5", "");
        // Every field is needed to fetch and check a delta; a size of 0 also stands for a size
        // that ReadSize found missing or negative.
        if (delta.fromVersion.empty() || delta.folder.empty() || delta.permalink.empty() || delta.size == 0 ||
            delta.checksum.empty())
        {
            CSingleton<CLog>::getInstance()->buildLog(kLogCategory, kLogWarning, "Passing by an incomplete delta of ",
                                                      description.sku);
            continue;
        }
        description.deltas.push_back(delta);
    }
}

void WriteReleaseNotes(const std::string& notes, ProductDescription& description)
{
    // With an empty folder the temp path has no slash, its parent comes out empty, and the
    // function returns below without writing anything.
    std::string folder = CSingleton<Norvale::Resources>::getInstance()->resourcesFolder;
    if (folder.empty())
        CSingleton<CLog>::getInstance()->buildLog(kLogCategory, kLogError, "Resources Folder not yet defined");

    const std::string tempFolder = folder + "temp";
    try
    {
        // The parent is the temp path with trailing separators removed, cut at its last '/':
        // "/Res/temp" gives "/Res". Only the temp folder itself is created, so a missing parent
        // means no notes are written and releaseNotes keeps its old value.
        std::string parent = tempFolder;
        while (!parent.empty() && (parent.back() == '/' || parent.back() == '\\'))
            parent.pop_back();
        const std::size_t slash = parent.rfind('/');
        parent = slash == std::string::npos ? std::string() : parent.substr(0, slash);

        if (!boost::filesystem::exists(boost::filesystem::path(parent)))
            return;
        if (!boost::filesystem::exists(boost::filesystem::path(tempFolder)))
            boost::filesystem::create_directory(boost::filesystem::path(tempFolder));
    }
    catch (const boost::filesystem::filesystem_error& error)
    {
        CSingleton<CLog>::getInstance()->buildLog(kLogCategory, kLogError, "Create", error.what(), "\n", "[LOG] ## ",
                                                  "dest_dir", " = ", tempFolder);
        return;
    }

    // One file per SKU, truncated each time so that a shorter new text leaves nothing of the old
    // one.
    const std::string file = tempFolder + "/" + description.sku + ".html";
    std::ofstream out(file, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!out)
        return;
    out << notes;
    out.close();

    std::string encoded;
    Poco::URI::encode("file://" + file, "", encoded);
    description.releaseNotes = encoded;
}
} // namespace

// Splits on every '.', so "1.2.3" gives three ranges and a text without dots gives one. Components
// past the fourth are ignored and missing ones count as 0, so "10.14" packs as 10<<48 | 14<<32.
uint64_t ProductDescription::StringVersionToInt(const std::string& text)
{
    std::vector<std::pair<std::size_t, std::size_t>> parts;
    std::size_t start = 0;
    while (true)
    {
        const std::size_t dot = text.find('.', start);
        if (dot == std::string::npos)
        {
            parts.emplace_back(start, text.size());
            break;
        }
        parts.emplace_back(start, dot);
        start = dot + 1;
    }
    // A single number such as "10" is not taken as a version and yields 0.
    if (parts.size() < 2)
        return 0;

    uint64_t result = 0;
    for (std::size_t i = 0; i < 4; ++i)
    {
        uint16_t value = 0;
        if (i < parts.size() && !PartToUInt16(text, parts[i].first, parts[i].second, value))
            return 0;
        result = (result << 16) | value;
    }
    return result;
}

bool ProductDescription::IsOsSupported() const
{
    const Platform::OsVersion running = Platform::GetRunningOsVersion();
    const uint64_t os =
        StringVersionToInt(std::to_string(running.majorVersion) + "." + std::to_string(running.minorVersion) + "." +
                           std::to_string(running.patchVersion));
    // An OS version that cannot be packed does not block the install.
    if (os == 0)
        return true;

    // An unreadable minimum packs to 0 and so admits every OS; an unreadable maximum packs to 0
    // and admits none.
    bool minimumOk = true;
    if (!platformMinVersion.empty())
        minimumOk = os >= StringVersionToInt(platformMinVersion);
    if (platformMaxVersion.empty())
        return minimumOk;

    // The appended component admits every later part of an abbreviated maximum
    // (10.14 admits 10.14.x).
    const uint64_t maximum = StringVersionToInt(platformMaxVersion + "." + std::to_string(65535));
    return minimumOk && os <= maximum;
}

// Fields are assigned as they are read, so a false return after a missing key can leave the
// description partly filled.
bool ProductDescriptionFactory::Create(const std::string& sku, const std::string& type, const std::string& localVersion,
                                       const boost::property_tree::ptree& entry, ProductDescription& description)
{
    try
    {
        const std::string entrySku = entry.get<std::string>("product_sku");
        if (entrySku != sku)
        {
            CSingleton<CLog>::getInstance()->buildLog(kLogCategory, kLogError, "Failed to find sku", "\n", "[LOG] ## ",
                                                      "sku", " = ", entrySku, "\n", "[LOG] ## ", "inSKU", " = ", sku);
            return false;
        }

        description.sku = sku;
        description.type = type;
        description.localVersion = localVersion;

        description.name = entry.get<std::string>("name");
        description.permalink = entry.get<std::string>("permalink");
        description.version = entry.get<std::string>("version");

        // The product page falls back to "resources_site_link", which is required only when the
        // nested link is missing or empty.
        description.productPage = entry.get<std::string>("links.product_page.href", "");
        if (description.productPage.empty())
            description.productPage = entry.get<std::string>("resources_site_link");

        // Empty or missing notes leave releaseNotes as it was.
        const std::string notes = entry.get<std::string>("release_notes_html", "");
        if (!notes.empty())
            WriteReleaseNotes(notes, description);

        description.platformMinVersion = entry.get<std::string>("platform_min_version", "");
        description.platformMaxVersion = entry.get<std::string>("platform_max_version", "");
        description.platformDisplayVersion = entry.get<std::string>("platform_display_version", "");
        description.size = ReadSize(entry);
        description.checksum = entry.get<std::string>("checksum", "");
        ReadDeltas(entry, description);
        return true;
    }
    catch (const boost::property_tree::ptree_error& error)
    {
        // A missing required key raises ptree_bad_path and an unreadable value raises
        // ptree_bad_data; both end here, and the function returns false.
        CSingleton<CLog>::getInstance()->buildLog(kLogCategory, kLogError, "Create", error.what());
    }
    catch (const std::exception& error)
    {
        // Not expected from a tree read; kept from crossing the catalogue boundary.
        CSingleton<CLog>::getInstance()->buildLog(kLogCategory, kLogError, "Create", error.what());
    }
    return false;
}
} // namespace Norvale::UpdateManager
