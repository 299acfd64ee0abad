// The manifest a package starts with: what is read from it, and every way a
// package can fail to carry one.
#include "tests/trust/PackageBuilder.h"
#include "tests/trust/TrustTestSupport.h"
#include "tools/trust/Manifest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using namespace Norvale::Test;
using namespace Norvale::Trust;
using Member = PackageMember;

namespace {
class ManifestTest : public ::testing::Test
{
protected:
    // Writes bytes as a package file in the temporary folder and reads the manifest from a
    // descriptor opened on it; the file is rewritten on each call.
    bool Read(const std::string& bytes, Manifest& manifest, std::string& error)
    {
        WriteFile(mDir.Path() / "p.pkg", bytes);
        ScopedFd fd(OpenForReading(mDir.Path() / "p.pkg"));
        return ReadManifest(fd.Get(), manifest, error);
    }

    // Puts text as the manifest, the first member, followed by one payload file, so a case varies
    // only the manifest text.
    static std::string WithManifestText(const std::string& text)
    {
        return PackageBytes({Member::File(kManifestName, text), Member::File("opt/p/VERSION", "1\n")});
    }

    TempDir mDir;
};

TEST_F(ManifestTest, ReadsSkuVersionAndFolderWithoutMovingTheFileOffset)
{
    WriteFile(mDir.Path() / "p.pkg", PackageBytes({Member::File(kManifestName, "{\"sku\": \"SAMPLE-PRODUCT\", "
                                                                               "\"version\": \"2.5.1.1023\", "
                                                                               "\"folder\": \"opt/p\"}\n"),
                                                   Member::File("opt/p/data", PatternBytes(200000))}));
    ScopedFd fd(OpenForReading(mDir.Path() / "p.pkg"));
    // Moving the offset to 17 first lets the check below show that ReadManifest leaves the
    // descriptor's offset where it found it.
    ASSERT_EQ(lseek(fd.Get(), 17, SEEK_SET), 17);
    Manifest manifest;
    std::string error;
    ASSERT_TRUE(ReadManifest(fd.Get(), manifest, error)) << error;
    EXPECT_EQ(manifest.sku, "SAMPLE-PRODUCT");
    EXPECT_EQ(manifest.version, "2.5.1.1023");
    EXPECT_EQ(manifest.folder, "opt/p");
    EXPECT_EQ(lseek(fd.Get(), 0, SEEK_CUR), 17);
    // A second read of the same descriptor sees the same.
    ASSERT_TRUE(ReadManifest(fd.Get(), manifest, error)) << error;
    EXPECT_EQ(manifest.version, "2.5.1.1023");
}

TEST_F(ManifestTest, AcceptsJsonEscapesAndBlanksAndTheLargestSize)
{
    const std::string smallest = "{\"sku\":\"X\",\"version\":\"1.0\",\"folder\":\"o\"}";
    // Each entry is text, expected sku and expected version; an empty expected version marks text
    // that must be refused, here because the sku unescapes to a name with a slash.
    const std::vector<std::tuple<std::string, std::string, std::string>> good{
        {"{\"version\":\"1.0\",\"sku\":\"A\\u0042\\/C\",\"folder\":\"o\"}", "AB/C", ""}, // "/" after unescaping
        {" \n{ \"sku\" : \"\\u00e9t\\u00E9\" ,\t\"version\" : \"+1.-2\", \"folder\": \"o\" } \r\n", "\xc3\xa9t\xc3\xa9",
         "+1.-2"},
        {"{\"sku\":\"\\ud83d\\ude00\",\"version\":\"1.0.0.0.7\",\"folder\":\"o\"}", "\xf0\x9f\x98\x80", "1.0.0.0.7"},
        {smallest + std::string(kMaxManifestSize - smallest.size(), ' '), "X", "1.0"},
    };
    for (const auto& [text, sku, version] : good)
    {
        Manifest manifest;
        std::string error;
        const bool read = Read(WithManifestText(text), manifest, error);
        if (version.empty())
        {
            EXPECT_FALSE(read) << text;
            continue;
        }
        ASSERT_TRUE(read) << text << ": " << error;
        EXPECT_EQ(manifest.sku, sku);
        EXPECT_EQ(manifest.version, version);
    }
    // The padded entry fills exactly kMaxManifestSize bytes, the largest accepted; the refusal
    // cases go one byte over.
    EXPECT_EQ(std::get<0>(good.back()).size(), kMaxManifestSize);
}

// Every case below must fail, covering the archive, the manifest member's place and type, its
// JSON, and the rules for sku, version and folder.
TEST_F(ManifestTest, RefusesAPackageWithoutAUsableManifest)
{
    const std::string good = "{\"sku\": \"P\", \"version\": \"1.0\", \"folder\": \"opt/p\"}";
    // Sku and version stay valid, so each folder case differs from the others by its folder alone.
    const auto withFolder = [](const std::string& folder) {
        return WithManifestText("{\"sku\": \"P\", \"version\": \"1.0\", \"folder\": " + folder + "}");
    };
    // A tar whose manifest is valid but which is not gzip-compressed.
    const std::string plainTar = UncompressedPackageBytes({Member::File(kManifestName, good)});
    const std::string goodPackage = WithManifestText(good);
    // The over-size case adds kMaxManifestSize - good.size() + 1 blanks, so the manifest is one
    // byte longer than the limit; the truncated case keeps the first 30 bytes of a good package.
    const std::vector<std::pair<const char*, std::string>> cases{
        {"no members", PackageBytes({})},
        {"manifest not first", PackageBytes({Member::File("opt/x", "x"), Member::File(kManifestName, good)})},
        {"manifest under ./", PackageBytes({Member::File(std::string("./") + kManifestName, good)})},
        {"manifest a folder", PackageBytes({Member::Directory(kManifestName)})},
        {"manifest a symlink", PackageBytes({Member::Symlink(kManifestName, "/etc/passwd")})},
        {"manifest a hard link", PackageBytes({Member::HardLink(kManifestName, "opt/x")})},
        {"manifest a fifo", PackageBytes({Member::Special(kManifestName, Member::Kind::Fifo)})},
        {"manifest over 4 KiB", WithManifestText(good + std::string(kMaxManifestSize - good.size() + 1, ' '))},
        {"not JSON", WithManifestText("sku=P version=1.0")},
        {"a JSON array", WithManifestText("[\"P\", \"1.0\"]")},
        {"version a number", WithManifestText("{\"sku\": \"P\", \"version\": 1.0}")},
        {"sku null", WithManifestText("{\"sku\": null, \"version\": \"1.0\"}")},
        {"empty sku", WithManifestText("{\"sku\": \"\", \"version\": \"1.0\"}")},
        {"no version", WithManifestText("{\"sku\": \"P\"}")},
        {"empty object", WithManifestText("{}")},
        {"an unknown key", WithManifestText("{\"sku\": \"P\", \"version\": \"1.0\", \"x\": \"y\"}")},
        {"sku twice", WithManifestText("{\"sku\": \"P\", \"version\": \"1.0\", \"sku\": \"Q\"}")},
        {"two objects", WithManifestText(good + good)},
        {"trailing comma", WithManifestText("{\"sku\": \"P\", \"version\": \"1.0\",}")},
        {"unterminated", WithManifestText("{\"sku\": \"P\", \"version\": \"1.0\"")},
        {"a raw newline in a string", WithManifestText("{\"sku\": \"P\nQ\", \"version\": \"1.0\"}")},
        {"a lone surrogate", WithManifestText("{\"sku\": \"\\ud800\", \"version\": \"1.0\"}")},
        {"sku with a slash", WithManifestText("{\"sku\": \"../P\", \"version\": \"1.0\"}")},
        {"sku with a blank", WithManifestText("{\"sku\": \"P Q\", \"version\": \"1.0\"}")},
        {"sku with a tab", WithManifestText("{\"sku\": \"P\\tQ\", \"version\": \"1.0\"}")},
        {"sku with a control character", WithManifestText("{\"sku\": \"P\\u0001\", \"version\": \"1.0\"}")},
        {"sku with DEL", WithManifestText("{\"sku\": \"P\x7f\", \"version\": \"1.0\"}")},
        {"version of one part", WithManifestText("{\"sku\": \"P\", \"version\": \"10\"}")},
        {"version with a letter", WithManifestText("{\"sku\": \"P\", \"version\": \"1.2.x\"}")},
        {"version above 65535", WithManifestText("{\"sku\": \"P\", \"version\": \"1.65536\"}")},
        {"version with a blank", WithManifestText("{\"sku\": \"P\", \"version\": \"1.0 \"}")},
        {"no folder", WithManifestText("{\"sku\": \"P\", \"version\": \"1.0\"}")},
        {"folder empty", withFolder("\"\"")},
        {"folder a number", withFolder("7")},
        {"folder absolute", withFolder("\"/opt/p\"")},
        {"folder with a trailing slash", withFolder("\"opt/p/\"")},
        {"folder with an empty part", withFolder("\"opt//p\"")},
        {"folder the target itself", withFolder("\".\"")},
        {"folder with a dot part", withFolder("\"opt/./p\"")},
        {"folder climbing out", withFolder("\"opt/../../etc\"")},
        {"folder named like a leftover", withFolder("\"opt/.norvale-staging-1\"")},
        {"folder with a control character", withFolder("\"opt/p\\u0001\"")},
        {"not gzip", plainTar},
        {"not an archive", "not a package\n"},
        {"empty file", ""},
        {"truncated in the manifest", goodPackage.substr(0, 30)},
    };
    for (const auto& [name, bytes] : cases)
    {
        Manifest manifest;
        // A preset sku shows that a failed read leaves the output manifest unchanged.
        manifest.sku = "untouched";
        std::string error;
        EXPECT_FALSE(Read(bytes, manifest, error)) << name;
        EXPECT_FALSE(error.empty()) << name;
        EXPECT_EQ(manifest.sku, "untouched") << name;
    }
}

TEST(VersionNumberTest, IsTheUpdatersOwnRule)
{
    // VersionNumber packs up to four dot-separated parts into 16 bits each, the first part
    // highest: 1.0 is 1 << 48, and 2.5.1.1023 is (2 << 48) + (5 << 32) + (1 << 16) + 1023.
    EXPECT_EQ(VersionNumber("1.0"), uint64_t(1) << 48);
    EXPECT_EQ(VersionNumber("2.5.1.1023"), (uint64_t(2) << 48) + (uint64_t(5) << 32) + (uint64_t(1) << 16) + 1023);
    // A part of -1 yields 65535, so -1.0 is 65535 << 48.
    EXPECT_EQ(VersionNumber("-1.0"), uint64_t(65535) << 48);
    // Parts after the fourth do not count.
    EXPECT_EQ(VersionNumber("1.2.3.4.5"), VersionNumber("1.2.3.4"));
    // Parts compare as numbers, not text: 9 < 10.
    EXPECT_LT(VersionNumber("1.9"), VersionNumber("1.10"));
    // Each invalid string gives 0: one part only, a letter, an empty part, empty input, a part
    // above 65535, a leading blank.
    for (const char* bad : {"10", "1.2.x", "1..2", "", "1.65536", " 1.0"})
        EXPECT_EQ(VersionNumber(bad), 0u) << bad;
}
} // namespace
