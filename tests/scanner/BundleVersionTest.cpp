// Reading "CFBundleVersion" from real bundle folders, in both property-list formats.

#include <functional>

#include <gtest/gtest.h>

#include "basictools/sharedobject_bundle.h"
#include "platform/bundle/BundleInfo.h"
#include "tests/scanner/ScannerTestSupport.h"

using namespace ScannerTest;
using Norvale::SharedObject;

namespace {

// Sentinel preset into the version argument, so a test can tell that a failing call never wrote to
// it.
const std::string kUntouched = "untouched";

// One row of the version table: the CFBundleVersion text to store, the expected return of
// GetBundleVersionMac, and the expected version argument after the call.
struct VersionCase
{
    const char* label;
    std::string text;    // value of CFBundleVersion
    bool found;          // expected result
    std::string version; // expected version argument afterwards
};

// Lets GoogleTest print only the row label in failure messages instead of dumping the struct's
// bytes.
void PrintTo(const VersionCase& c, std::ostream* os)
{
    *os << c.label;
}

// Concatenates piece count times; a count of zero or less gives an empty string.
std::string Repeat(const std::string& piece, int count)
{
    std::string out;
    for (int i = 0; i < count; ++i)
        out += piece;
    return out;
}

const std::vector<VersionCase> kVersionCases = {
    {"ThreeParts", "1.2.3", true, "1.2.3"},
    {"FourParts", "10.20.30.40", true, "10.20.30.40"},
    {"LeadingZerosDropped", "2.01.5.0012", true, "2.1.5.12"},
    {"ThreeLeadingZeros", "01.2.03", true, "1.2.3"},
    {"FifthPartIgnored", "2.1.5.7.9", true, "2.1.5.7"},
    {"AllZeros", "0.0.0", true, "0.0.0"},
    {"EmptyPartsDropped", "1..2...3", true, "1.2.3"},
    {"LeadingAndTrailingDots", ".1.2.3.", true, "1.2.3"},
    {"LeadingBlanksSkipped", " 1. 2.\t3", true, "1.2.3"},
    {"NumericPrefixUsed", "1.2b.3rc1", true, "1.2.3"},
    {"TrailingBlank", "1.2.3.4 ", true, "1.2.3.4"},
    {"LargestNumber", "18446744073709551615.0.1", true, "18446744073709551615.0.1"},
    {"TwentyNineBytes", "1.2.3." + std::string(23, '4'), false, "1.2.3"}, // 4th part too large
    {"TwentyNineBytesFits", "1.2.3.4" + std::string(22, ' '), true, "1.2.3.4"},
    {"ThirtyBytes", "1.2.3.4" + std::string(23, ' '), false, kUntouched},
    {"LongText", "1.2.3.4.5.6.7.8.9.10.11.12.13.14.15", false, kUntouched},
    // 19 characters but 31 bytes of UTF-8: the limit counts bytes.
    {"MultiByteOverLimit", "1.2.3.4" + Repeat("\xC3\xA9", 12), false, kUntouched},
    {"MultiByteWithinLimit", "1.2.3.4" + Repeat("\xC3\xA9", 11), true, "1.2.3.4"},
    {"TwoParts", "2.1", false, kUntouched},
    {"OnePart", "7", false, kUntouched},
    {"Empty", "", false, kUntouched},
    {"OnlyDots", "...", false, kUntouched},
    {"LettersFirstPart", "a.2.3", false, kUntouched},
    {"LettersThirdPart", "1.2.x", false, kUntouched},
    {"Beta", "1.2.3.beta", false, "1.2.3"},
    {"TooLargeFirstPart", "99999999999999999999.1.1", false, kUntouched},
    {"TooLargeFourthPart", "1.1.1.99999999999999999999", false, "1.1.1"},
    // A minus sign would wrap around to a huge unsigned number.
    {"NegativePart", "1.-2.3", false, kUntouched},
    {"NegativeFourthPart", "1.2.3.-4", false, "1.2.3"},
    {"BlankPart", "1. .3", false, kUntouched},
};

// Each case gets a fresh temporary folder as the fixture member, so bundles from different rows
// never share a path.
class BundleVersionTexts : public testing::TestWithParam<std::tuple<VersionCase, PlistFormat>>
{
protected:
    TempDir mDir;
};

// Every table row runs once per property-list format, checking the raw reader and then the version
// parser on the same bundle.
TEST_P(BundleVersionTexts, ConvertsVersionText)
{
    const VersionCase& c = std::get<0>(GetParam());
    const PlistFormat format = std::get<1>(GetParam());
    const fs::path bundle = MakeBundle(mDir.Path(), "Sample.app", c.text, format);

    // The reader returns the stored text unchanged, whichever the format.
    const std::optional<std::string> raw = Norvale::Platform::GetBundleInfoString(bundle.string(), "CFBundleVersion");
    // ASSERT rather than EXPECT, so the test stops before dereferencing an empty optional.
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(c.text, *raw);

    // Starts from the sentinel so rows expecting kUntouched show that a refused text left the
    // argument alone.
    std::string version = kUntouched;
    EXPECT_EQ(c.found, SharedObject::GetBundleVersionMac(bundle.string(), version)) << "text '" << c.text << "'";
    EXPECT_EQ(c.version, version) << "text '" << c.text << "'";
}

// Crosses every table row with both formats, so 30 rows give 60 test instances.
INSTANTIATE_TEST_SUITE_P(Table, BundleVersionTexts,
                         testing::Combine(testing::ValuesIn(kVersionCases),
                                          testing::Values(PlistFormat::Xml, PlistFormat::Binary)),
                         [](const testing::TestParamInfo<BundleVersionTexts::ParamType>& info) {
                             // Builds a readable test name from the row label, an underscore and
                             // the format's name; labels must stay unique and free of characters
                             // GoogleTest rejects in names.
                             return std::string(std::get<0>(info.param).label) + "_" + Name(std::get<1>(info.param));
                         });

// Bundles whose information dictionary cannot give a version: never a version, never a throw.
struct BrokenBundle
{
    const char* label;
    // Builds the broken bundle inside the given folder and returns the path to pass to the
    // readers; the path may not exist at all.
    std::function<fs::path(const fs::path& dir)> make;
};

void PrintTo(const BrokenBundle& c, std::ostream* os)
{
    *os << c.label;
}

// Keeps the first half, rounded down; a 9-byte input keeps 4 bytes and an empty input stays empty.
std::string Truncated(const std::string& bytes)
{
    return bytes.substr(0, bytes.size() / 2);
}

const std::vector<BrokenBundle> kBrokenBundles = {
    {"NoSuchPath", [](const fs::path& dir) { return dir / "Missing.app"; }},
    {"EmptyFolder",
     [](const fs::path& dir) {
         fs::create_directories(dir / "Empty.app");
         return dir / "Empty.app";
     }},
    {"NoInfoPlist",
     [](const fs::path& dir) {
         // A real bundle layout without Contents/Info.plist must still give nothing.
         fs::create_directories(dir / "X.app" / "Contents" / "MacOS");
         return dir / "X.app";
     }},
    {"InfoPlistAtTopLevelOnly",
     [](const fs::path& dir) {
         // The dictionary is only looked for under Contents, so a well-formed Info.plist beside
         // Contents does not count.
         WriteFile(dir / "X.app" / "Info.plist", XmlInfoPlist(std::string("1.2.3")));
         return dir / "X.app";
     }},
    {"PlainFile",
     [](const fs::path& dir) {
         // A regular file named like a bundle, holding valid plist text, must not be read as one.
         WriteFile(dir / "file.app", XmlInfoPlist(std::string("1.2.3")));
         return dir / "file.app";
     }},
    {"InfoPlistIsFolder",
     [](const fs::path& dir) {
         fs::create_directories(dir / "X.app" / "Contents" / "Info.plist");
         return dir / "X.app";
     }},
    {"EmptyInfoPlist", [](const fs::path& dir) { return MakeBundleWithPlist(dir, "X.app", ""); }},
    {"TruncatedXml",
     [](const fs::path& dir) {
         return MakeBundleWithPlist(dir, "X.app", Truncated(XmlInfoPlist(std::string("1.2.3"))));
     }},
    {"TruncatedBinary",
     [](const fs::path& dir) {
         return MakeBundleWithPlist(dir, "X.app", Truncated(BinaryInfoPlist(std::string("1.2.3"))));
     }},
    {"BinaryHeaderOnly", [](const fs::path& dir) { return MakeBundleWithPlist(dir, "X.app", "bplist00"); }},
    {"Garbage",
     [](const fs::path& dir) {
         // The explicit length keeps the bytes after the embedded zero, which a plain C-string
         // constructor would cut off.
         return MakeBundleWithPlist(dir, "X.app", std::string("\x01\x02garbage\xff\xfe\0", 12));
     }},
    {"JsonNotPlist",
     [](const fs::path& dir) { return MakeBundleWithPlist(dir, "X.app", "{\"CFBundleVersion\": \"1.2.3\"}"); }},
    {"NoVersionKeyXml", [](const fs::path& dir) { return MakeBundle(dir, "X.app", std::nullopt, PlistFormat::Xml); }},
    {"NoVersionKeyBinary",
     [](const fs::path& dir) { return MakeBundle(dir, "X.app", std::nullopt, PlistFormat::Binary); }},
    {"VersionIsInteger",
     [](const fs::path& dir) {
         // A CFBundleVersion that is not a string value gives no version, even though 123 looks
         // numeric.
         return MakeBundleWithPlist(dir, "X.app",
                                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                    "<key>CFBundleVersion</key><integer>123</integer></dict></plist>\n");
     }},
    {"RootIsArray",
     [](const fs::path& dir) {
         // Only a top-level dictionary is searched; a matching string inside an array does not
         // count.
         return MakeBundleWithPlist(dir, "X.app",
                                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><array>"
                                    "<string>CFBundleVersion</string><string>1.2.3</string></array></plist>\n");
     }},
    {"VersionKeyInNestedDict",
     [](const fs::path& dir) {
         // Keys in nested dictionaries are not found; only the top-level CFBundleVersion counts.
         return MakeBundleWithPlist(dir, "X.app",
                                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                    "<key>Inner</key><dict><key>CFBundleVersion</key><string>1.2.3</string></dict>"
                                    "</dict></plist>\n");
     }},
};

class BrokenBundles : public testing::TestWithParam<BrokenBundle>
{
protected:
    TempDir mDir;
};

TEST_P(BrokenBundles, GiveNoVersion)
{
    // Each case builds its bundle in this test's own temporary folder.
    const fs::path bundle = GetParam().make(mDir.Path());
    EXPECT_FALSE(Norvale::Platform::GetBundleInfoString(bundle.string(), "CFBundleVersion").has_value());
    std::string version = kUntouched;
    EXPECT_FALSE(SharedObject::GetBundleVersionMac(bundle.string(), version));
    // Failure must leave the caller's string exactly as it was.
    EXPECT_EQ(kUntouched, version);
}

INSTANTIATE_TEST_SUITE_P(Table, BrokenBundles, testing::ValuesIn(kBrokenBundles),
                         [](const testing::TestParamInfo<BrokenBundle>& info) {
                             return std::string(info.param.label);
                         });

class BundleInfoReader : public testing::Test
{
protected:
    TempDir mDir;
};

TEST_F(BundleInfoReader, AcceptsTrailingSlashAndEscapedXml)
{
    // The ampersand in the folder name and the angle brackets in the value check that XML escaping
    // round-trips through writing and reading.
    const fs::path bundle = MakeBundle(mDir.Path(), "Odd & Name.app", std::string("1.2.3 <b>"), PlistFormat::Xml);
    // A trailing slash on the bundle path must still find Contents/Info.plist.
    const auto raw = Norvale::Platform::GetBundleInfoString(bundle.string() + "/", "CFBundleVersion");
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ("1.2.3 <b>", *raw);

    std::string version;
    EXPECT_TRUE(SharedObject::GetBundleVersionMac(bundle.string() + "/", version));
    // The third part "3 <b>" is cut to its leading digits, so the blank and tag are dropped
    // without failing the call.
    EXPECT_EQ("1.2.3", version);
}

TEST_F(BundleInfoReader, ReadsOtherKeysAndRefusesEmptyPath)
{
    const fs::path bundle = MakeBundle(mDir.Path(), "Sample.app", std::string("4.5.6"), PlistFormat::Binary);
    // The same reader serves any top-level string key, not just the version.
    const auto id = Norvale::Platform::GetBundleInfoString(bundle.string(), "CFBundleIdentifier");
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ("com.example.sample", *id);
    EXPECT_FALSE(Norvale::Platform::GetBundleInfoString(bundle.string(), "NoSuchKey").has_value());
    // An empty bundle path gives no value rather than resolving to some folder.
    EXPECT_FALSE(Norvale::Platform::GetBundleInfoString("", "CFBundleVersion").has_value());
}

TEST_F(BundleInfoReader, RewrittenPlistIsReadAgain)
{
    // Nothing is cached: an update that rewrites the dictionary is seen at the next read.
    const fs::path bundle = MakeBundle(mDir.Path(), "Sample.app", std::string("1.0.0"), PlistFormat::Binary);
    std::string version;
    ASSERT_TRUE(SharedObject::GetBundleVersionMac(bundle.string(), version));
    EXPECT_EQ("1.0.0", version);
    // Rewrites the same bundle in the other format; the returned path is not needed because the
    // name, and so the path, is unchanged.
    MakeBundle(mDir.Path(), "Sample.app", std::string("1.0.1"), PlistFormat::Xml);
    ASSERT_TRUE(SharedObject::GetBundleVersionMac(bundle.string(), version));
    EXPECT_EQ("1.0.1", version);
}

} // namespace
