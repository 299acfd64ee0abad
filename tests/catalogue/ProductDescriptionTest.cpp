/*
 * Exercises ProductDescriptionFactory::Create, which fills a ProductDescription from one parsed
 * JSON catalogue entry and returns whether it succeeded. Each test builds the entry with Entry and
 * runs Create with a SKU, a type and a local version. It then checks the fields, the lines
 * LogCapture catches in the "description" category and, for release notes, the file written under
 * the resources folder. That folder lives in a shared Resources singleton, so tests that touch it
 * set and clear it through ResourcesFolderScope. The tables cover required keys, the lenient size
 * reader, optional delta offers and file-system failures.
 */
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include "basictools/CSingleton.h"
#include "basictools/resources.h"
#include "tests/catalogue/CatalogueTestSupport.h"
#include "updatemanager/src/resources/ProductDescription.h"

using CatalogueTest::LogCapture;
using CatalogueTest::TempDir;
using Norvale::UpdateManager::ProductDescription;
using Norvale::UpdateManager::ProductDescriptionFactory;

namespace {
// Turns JSON text into a property tree; malformed text makes read_json throw, so every entry used
// here must be well-formed JSON.
boost::property_tree::ptree Entry(const std::string& json)
{
    std::istringstream in(json);
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(in, tree);
    return tree;
}

// A complete entry: the size exceeds 32 bits to check the 64-bit field, the href under links wins
// over resources_site_link for the product page, and unknown_key shows that extra keys are passed
// by.
const char* const kFullEntry = R"({
    "product_sku": "NV-100",
    "name": "Norvale Studio",
    "permalink": "http://downloads.example/Studio_2_1.dmg",
    "version": "2.1.0",
    "links": {"product_page": {"href": "http://example/studio"}},
    "resources_site_link": "http://example/site",
    "platform_min_version": "10.12",
    "platform_max_version": "10.15",
    "platform_display_version": "macOS 10.12 or later",
    "size": 123456789012,
    "checksum": "0123456789abcdef0123456789abcdef",
    "unknown_key": [1, 2, 3]
})";

// Points the resources folder somewhere for one test and empties it after.
class ResourcesFolderScope
{
public:
    // Writes the process-wide folder; Create joins "temp" to it by plain concatenation, so callers
    // pass a path ending in "/".
    explicit ResourcesFolderScope(const std::string& folder)
    {
        CSingleton<Norvale::Resources>::getInstance()->resourcesFolder = folder;
    }
    // Clearing on exit keeps one test's folder out of the next, where an empty folder means
    // release notes are skipped.
    ~ResourcesFolderScope() { CSingleton<Norvale::Resources>::getInstance()->resourcesFolder.clear(); }
};

TEST(ProductDescriptionFactory, FillsEveryFieldFromAFullEntry)
{
    ProductDescriptionFactory factory;
    ProductDescription d;
    // SKU, type and local version come from the arguments; the entry's product_sku must equal the
    // first argument.
    ASSERT_TRUE(factory.Create("NV-100", "soft", "1.0", Entry(kFullEntry), d));
    EXPECT_EQ(d.sku, "NV-100");
    EXPECT_EQ(d.type, "soft");
    EXPECT_EQ(d.localVersion, "1.0");
    EXPECT_EQ(d.name, "Norvale Studio");
    EXPECT_EQ(d.permalink, "http://downloads.example/Studio_2_1.dmg");
    EXPECT_EQ(d.version, "2.1.0");
    EXPECT_EQ(d.productPage, "http://example/studio");
    EXPECT_EQ(d.releaseNotes, "");
    EXPECT_EQ(d.platformMinVersion, "10.12");
    EXPECT_EQ(d.platformMaxVersion, "10.15");
    EXPECT_EQ(d.platformDisplayVersion, "macOS 10.12 or later");
    EXPECT_EQ(d.size, 123456789012u);
    EXPECT_EQ(d.checksum, "0123456789abcdef0123456789abcdef");
}

TEST(ProductDescriptionFactory, AcceptsAMinimalEntryWithOptionalFieldsEmpty)
{
    ProductDescriptionFactory factory;
    ProductDescription d;
    ASSERT_TRUE(factory.Create("S", "firmware", "", Entry(R"({"product_sku":"S","name":"N","permalink":"p",
        "version":"1.0","resources_site_link":"http://site"})"),
                               d));
    // With no links object the product page falls back to resources_site_link.
    EXPECT_EQ(d.productPage, "http://site");
    EXPECT_EQ(d.releaseNotes, "");
    EXPECT_EQ(d.platformMinVersion, "");
    EXPECT_EQ(d.platformMaxVersion, "");
    EXPECT_EQ(d.platformDisplayVersion, "");
    // Absent optional keys leave strings empty and size at 0.
    EXPECT_EQ(d.size, 0u);
    EXPECT_EQ(d.checksum, "");
}

// The optional "deltas": each complete offer kept in order, each incomplete one passed by, and a
// "deltas" that is no list changes nothing; the rest of the entry reads the same either way.
TEST(ProductDescriptionFactory, KeepsTheCompleteDeltaOffersAndPassesTheRestBy)
{
    // Full-package permalink and size, which each row checks stay as they are whatever the deltas
    // hold.
    const std::string base =
        R"({"product_sku":"S","name":"N","permalink":"full","version":"1.1","resources_site_link":"l","size":9,"checksum":"c")";
    const std::string good = R"({"from_version":"1.0","folder":"opt/s","permalink":"d1","size":3,"md5":"m1"})";
    // Its size is a quoted string, which is accepted as for the top-level size.
    const std::string other = R"({"from_version":"0.9","folder":"opt/s","permalink":"d0","size":"4","md5":"m0"})";
    // Each row pairs the text spliced into the entry with the delta permalinks expected in order:
    // no deltas, two complete offers, an offer lacking from_version dropped ahead of a good one, a
    // negative size, a missing md5, and a string or an object where a list belongs.
    const std::vector<std::pair<std::string, std::vector<std::string>>> rows{
        {"", {}},
        {R"(,"deltas":[)" + good + "," + other + "]", {"d1", "d0"}},
        {R"(,"deltas":[{"folder":"opt/s","permalink":"x","size":3,"md5":"m"},)" + good + "]", {"d1"}},
        {R"(,"deltas":[{"from_version":"1.0","folder":"opt/s","permalink":"x","size":-3,"md5":"m"}])", {}},
        {R"(,"deltas":[{"from_version":"1.0","folder":"opt/s","permalink":"x","size":3}])", {}},
        {R"(,"deltas":"none")", {}},
        {R"(,"deltas":{"a":1})", {}},
    };
    for (const auto& [deltas, permalinks] : rows)
    {
        ProductDescriptionFactory factory;
        ProductDescription d;
        ASSERT_TRUE(factory.Create("S", "soft", "", Entry(base + deltas + "}"), d)) << deltas;
        EXPECT_EQ(d.permalink, "full");
        EXPECT_EQ(d.size, 9u);
        std::vector<std::string> read;
        for (const auto& offer : d.deltas)
            read.push_back(offer.permalink);
        EXPECT_EQ(read, permalinks) << deltas;
    }
    // One more run reads every field of a single kept offer; its md5 lands in checksum.
    ProductDescriptionFactory factory;
    ProductDescription d;
    ASSERT_TRUE(factory.Create("S", "soft", "", Entry(base + R"(,"deltas":[)" + good + "]}"), d));
    ASSERT_EQ(d.deltas.size(), 1u);
    EXPECT_EQ(d.deltas[0].fromVersion, "1.0");
    EXPECT_EQ(d.deltas[0].folder, "opt/s");
    EXPECT_EQ(d.deltas[0].size, 3u);
    EXPECT_EQ(d.deltas[0].checksum, "m1");
}

TEST(ProductDescriptionFactory, RefusesAnotherSkuEvenInAnotherCaseAndLeavesTheDescriptionAlone)
{
    LogCapture log({"description"});
    ProductDescriptionFactory factory;
    ProductDescription d;
    d.name = "kept";
    // The comparison is case-sensitive, so "nv-100" does not match the entry's "NV-100".
    EXPECT_FALSE(factory.Create("nv-100", "soft", "1.0", Entry(kFullEntry), d));
    // A SKU mismatch writes nothing, not even the SKU and local version from the arguments, unlike
    // the later failures.
    EXPECT_EQ(d.name, "kept");
    EXPECT_EQ(d.sku, "");
    EXPECT_EQ(d.localVersion, "");
    const auto lines = log.Find("description", "Failed to find sku");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, "error");
    // The body names the entry's SKU and then the requested one on continuation lines.
    EXPECT_EQ(lines[0].body, "Failed to find sku\n[LOG] ## sku = NV-100\n[LOG] ## inSKU = nv-100");
}

struct MissingKeyRow
{
    const char* name;
    const char* entry;
    const char* missingPath;
};

TEST(ProductDescriptionFactory, FailsOnEveryMissingRequiredKeyWithTheTreeError)
{
    // An empty href counts as no product page, so resources_site_link becomes required; a
    // top-level array fails on the first key read.
    const MissingKeyRow rows[] = {
        {"no sku", R"({"name":"N","permalink":"p","version":"1.0","resources_site_link":"l"})", "product_sku"},
        {"no name", R"({"product_sku":"S","permalink":"p","version":"1.0","resources_site_link":"l"})", "name"},
        {"no permalink", R"({"product_sku":"S","name":"N","version":"1.0","resources_site_link":"l"})", "permalink"},
        {"no version", R"({"product_sku":"S","name":"N","permalink":"p","resources_site_link":"l"})", "version"},
        {"empty href and no site link",
         R"({"product_sku":"S","name":"N","permalink":"p","version":"1.0","links":{"product_page":{"href":""}}})",
         "resources_site_link"},
        {"no links at all", R"({"product_sku":"S","name":"N","permalink":"p","version":"1.0"})", "resources_site_link"},
        {"not an object", R"([1, 2])", "product_sku"},
    };
    for (const auto& row : rows)
    {
        LogCapture log({"description"});
        ProductDescriptionFactory factory;
        ProductDescription d;
        EXPECT_FALSE(factory.Create("S", "soft", "1.0", Entry(row.entry), d)) << row.name;
        // Each failure leaves exactly one error line, carrying the property tree's message, which
        // names the missing path.
        const auto lines = log.Find("description", "Create");
        ASSERT_EQ(lines.size(), 1u) << row.name;
        EXPECT_EQ(lines[0].level, "error");
        EXPECT_NE(lines[0].body.find(row.missingPath), std::string::npos) << row.name << ": " << lines[0].body;
    }
}

TEST(ProductDescriptionFactory, FieldsReadBeforeAFailureKeepTheirValues)
{
    ProductDescriptionFactory factory;
    ProductDescription d;
    // Fields are assigned as they are read, so failing at version leaves sku, localVersion, name
    // and permalink set; after false the description is not untouched.
    EXPECT_FALSE(factory.Create("S", "soft", "0.9", Entry(R"({"product_sku":"S","name":"N","permalink":"p"})"), d));
    EXPECT_EQ(d.sku, "S");
    EXPECT_EQ(d.localVersion, "0.9");
    EXPECT_EQ(d.name, "N");
    EXPECT_EQ(d.permalink, "p");
    EXPECT_EQ(d.version, "");
}

struct SizeRow
{
    const char* json; // the value of "size" as it stands in the entry
    uint64_t expected;
};

TEST(ProductDescriptionFactory, ReadsSizeOnlyWhenItIsAnUnsignedDecimal)
{
    // Only digits, bare or quoted, from 0 to 2^64-1 are kept; 2^64 and beyond, signs, fractions,
    // exponents, booleans, null and containers all give 0, and none of them fails Create.
    const SizeRow rows[] = {
        {"1000", 1000},
        {"\"1000\"", 1000},
        {"0", 0},
        {"18446744073709551615", UINT64_MAX},
        {"\"abc\"", 0},
        {"\"\"", 0},
        {"\"12abc\"", 0},
        {"18446744073709551616", 0},
        {"99999999999999999999999999", 0},
        {"-5", 0},
        {"\"-1\"", 0},
        {"1.5", 0},
        {"1e3", 0},
        {"true", 0},
        {"null", 0},
        {"{\"a\": 1}", 0},
        {"[1]", 0},
    };
    for (const auto& row : rows)
    {
        ProductDescriptionFactory factory;
        ProductDescription d;
        const std::string entry =
            std::string(R"({"product_sku":"S","name":"N","permalink":"p","version":"1.0","resources_site_link":"l",)") +
            "\"size\": " + row.json + "}";
        ASSERT_TRUE(factory.Create("S", "soft", "", Entry(entry), d)) << row.json;
        EXPECT_EQ(d.size, row.expected) << row.json;
    }
}

const char* const kEntryWithNotes =
    R"({"product_sku":"S 1","name":"N","permalink":"p","version":"1.0","resources_site_link":"l",
        "release_notes_html":"<html><body>What's new: \u00e9</body></html>"})";

TEST(ProductDescriptionFactory, WritesReleaseNotesUnderTheResourcesFolder)
{
    TempDir dir;
    const boost::filesystem::path folder = dir.Path() / "res dir";
    boost::filesystem::create_directory(folder);
    ResourcesFolderScope scope(folder.string() + "/");
    LogCapture log({"description"});

    ProductDescriptionFactory factory;
    ProductDescription d;
    ASSERT_TRUE(factory.Create("S 1", "soft", "", Entry(kEntryWithNotes), d));

    // Create makes the "temp" folder itself and names the file after the SKU plus ".html".
    const boost::filesystem::path file = folder / "temp" / "S 1.html";
    std::ifstream in(file.string(), std::ios::binary);
    ASSERT_TRUE(in.good()) << file;
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), "<html><body>What's new: \xC3\xA9</body></html>");
    EXPECT_EQ(d.releaseNotes, "file://" + dir.Path().string() + "/res%20dir/temp/S%201.html")
        << "spaces are percent-encoded, slashes are not";
    // Success logs nothing in the description category.
    EXPECT_TRUE(log.Parsed().empty());

    // A second answer replaces the old notes.
    ASSERT_TRUE(factory.Create("S 1", "soft", "",
                               Entry(R"({"product_sku":"S 1","name":"N","permalink":"p","version":"1.0",
                                  "resources_site_link":"l","release_notes_html":"new"})"),
                               d));
    // A second Create overwrites the file rather than appending to it.
    std::ifstream again(file.string(), std::ios::binary);
    std::stringstream second;
    second << again.rdbuf();
    EXPECT_EQ(second.str(), "new");
}

TEST(ProductDescriptionFactory, SkipsReleaseNotesWithoutAResourcesFolder)
{
    ResourcesFolderScope scope("");
    LogCapture log({"description"});
    ProductDescriptionFactory factory;
    ProductDescription d;
    // An unset folder is logged as an error but does not fail Create; the rest of the entry is
    // still read.
    ASSERT_TRUE(factory.Create("S 1", "soft", "", Entry(kEntryWithNotes), d));
    EXPECT_EQ(d.releaseNotes, "");
    // Checked relative to the working directory, where an empty folder would have put the file.
    EXPECT_FALSE(boost::filesystem::exists("temp/S 1.html"));
    const auto lines = log.Parsed();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, "error");
    EXPECT_EQ(lines[0].body, "Resources Folder not yet defined");
}

TEST(ProductDescriptionFactory, SkipsReleaseNotesSilentlyWhenTheFolderIsMissingOrTheFileCannotBeOpened)
{
    TempDir dir;
    LogCapture log({"description"});
    ProductDescriptionFactory factory;
    {
        // The parent of "temp" does not exist.
        ResourcesFolderScope scope((dir.Path() / "missing").string() + "/");
        ProductDescription d;
        ASSERT_TRUE(factory.Create("S 1", "soft", "", Entry(kEntryWithNotes), d));
        EXPECT_EQ(d.releaseNotes, "");
        // Missing parents are not created: only "temp" itself would be made, so "missing" must
        // still be absent.
        EXPECT_FALSE(boost::filesystem::exists(dir.Path() / "missing"));
    }
    {
        // "temp" is a file, so the notes file inside it cannot be opened.
        std::ofstream(dir.Path() / "temp").put('x');
        ResourcesFolderScope scope(dir.Path().string() + "/");
        ProductDescription d;
        ASSERT_TRUE(factory.Create("S 1", "soft", "", Entry(kEntryWithNotes), d));
        EXPECT_EQ(d.releaseNotes, "");
    }
    // Neither case logs anything, unlike an unset folder or a file-system exception.
    EXPECT_TRUE(log.Parsed().empty());
}

TEST(ProductDescriptionFactory, LogsAFileSystemErrorAndStillFillsTheRest)
{
    TempDir dir;
    // A symbolic link to itself cannot be examined (too many levels of links).
    boost::filesystem::create_symlink(dir.Path() / "loop", dir.Path() / "loop");
    // The folder runs through the looping link, so examining it raises a file-system error that
    // Create catches and logs.
    const std::string folder = (dir.Path() / "loop" / "x").string() + "/";
    ResourcesFolderScope scope(folder);
    LogCapture log({"description"});
    ProductDescriptionFactory factory;
    ProductDescription d;
    ASSERT_TRUE(factory.Create("S 1", "soft", "", Entry(kEntryWithNotes), d));
    EXPECT_EQ(d.releaseNotes, "");
    EXPECT_EQ(d.name, "N");
    // The line ends with the destination, the folder plus "temp", so only that suffix is compared;
    // the system's own message comes before it.
    const auto lines = log.Find("description", "Create");
    ASSERT_EQ(lines.size(), 1u);
    const std::string suffix = "\n[LOG] ## dest_dir = " + folder + "temp";
    ASSERT_GE(lines[0].body.size(), suffix.size());
    EXPECT_EQ(lines[0].body.substr(lines[0].body.size() - suffix.size()), suffix) << lines[0].body;
}
} // namespace
