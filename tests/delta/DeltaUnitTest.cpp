// The pieces a delta is made of, each against what would get a wrong one
// through: the manifest's delta fields (types, duplicate keys, paths, bounds),
// the tree hash (what it sees and what it must not), and the zstd frames
// (bounded output, the right base).
#include "tests/trust/TrustTestSupport.h"
#include "tools/delta/Patch.h"
#include "tools/delta/Tree.h"
#include "tools/trust/Manifest.h"
#include "tools/trust/ProductFolder.h"
#include "tools/trust/StrictJson.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <functional>

using namespace Norvale::Test;
using Norvale::Trust::Manifest;
using Norvale::Trust::ParseManifest;

namespace {
// Both are 64 lowercase hex digits, the shape a valid tree takes; the cases below refuse short and
// upper-case ones.
const std::string kTree(64, 'a');
const std::string kOtherTree(64, 'b');

// Builds a delta manifest text. An empty `base` picks the default base object with kTree; any
// other value replaces the whole base object verbatim. The result tree is always kOtherTree.
std::string DeltaText(const std::string& members = R"([{"path": "bin/app", "kind": "patch", "size": 10}])",
                      const std::string& removed = R"(["old.txt"])", const std::string& base = "")
{
    return R"({"sku": "P", "version": "1.1", "folder": "opt/p", "base": )" +
           (base.empty() ? R"({"version": "1.0", "tree": ")" + kTree + R"("})" : base) + R"(, "tree": ")" + kOtherTree +
           R"(", "members": )" + members + R"(, "removed": )" + removed + "}";
}

TEST(DeltaManifestTest, ReadsEveryField)
{
    Manifest manifest;
    std::string error;
    // One patch member and one whole member of size 0, so both kinds and a zero size are read.
    ASSERT_TRUE(ParseManifest(DeltaText(R"([{"path": "bin/app", "kind": "patch", "size": 10},
                                             {"path": "new.txt", "kind": "whole", "size": 0}])"),
                              manifest, error))
        << error;
    EXPECT_TRUE(manifest.isDelta);
    EXPECT_EQ(manifest.folder, "opt/p");
    EXPECT_EQ(manifest.delta.baseVersion, "1.0");
    EXPECT_EQ(manifest.delta.baseTree, kTree);
    EXPECT_EQ(manifest.delta.tree, kOtherTree);
    ASSERT_EQ(manifest.delta.members.size(), 2u);
    EXPECT_TRUE(manifest.delta.members[0].patch);
    EXPECT_EQ(manifest.delta.members[0].size, 10u);
    EXPECT_FALSE(manifest.delta.members[1].patch);
    EXPECT_EQ(manifest.delta.removed, std::vector<std::string>{"old.txt"});

    // A full package's manifest is no delta.
    ASSERT_TRUE(ParseManifest(R"({"sku": "P", "version": "1.1", "folder": "opt/p"})", manifest, error)) << error;
    EXPECT_FALSE(manifest.isDelta);
}

TEST(DeltaManifestTest, RefusesWhatAWrongDeltaWouldNeed)
{
    // A valid whole member, repeated below to make a duplicate path across two members.
    const std::string member = R"({"path": "a", "kind": "whole", "size": 1})";
    // Each text differs from a valid delta in one respect named by its label; all go through
    // ParseManifest, so the strict JSON layer and the delta field checks are covered together.
    const std::vector<std::pair<const char*, std::string>> cases{
        {"a key twice at the top", DeltaText() + "x"},
        {"base version twice",
         DeltaText("[]", "[]", R"({"version": "1.0", "version": "0.9", "tree": ")" + kTree + "\"}")},
        {"a member's path twice", DeltaText(R"([{"path": "a", "path": "b", "kind": "whole", "size": 1}])")},
        {"the same path in two members", DeltaText("[" + member + "," + member + "]")},
        {"base not an object", DeltaText("[]", "[]", "\"1.0\"")},
        {"base without a tree", DeltaText("[]", "[]", R"({"version": "1.0"})")},
        {"base with an unknown key",
         DeltaText("[]", "[]", R"({"version": "1.0", "tree": ")" + kTree + R"(", "x": 1})")},
        {"base version unreadable", DeltaText("[]", "[]", R"({"version": "one", "tree": ")" + kTree + "\"}")},
        {"base tree short", DeltaText("[]", "[]", R"({"version": "1.0", "tree": "abc"})")},
        {"base tree upper case",
         DeltaText("[]", "[]", R"({"version": "1.0", "tree": ")" + std::string(64, 'A') + "\"}")},
        {"members not a list", DeltaText(member)},
        {"a member not an object", DeltaText(R"(["a"])")},
        {"size a string", DeltaText(R"([{"path": "a", "kind": "whole", "size": "1"}])")},
        {"size negative", DeltaText(R"([{"path": "a", "kind": "whole", "size": -1}])")},
        {"size a fraction", DeltaText(R"([{"path": "a", "kind": "whole", "size": 1.5}])")},
        {"size past the bound", DeltaText(R"([{"path": "a", "kind": "whole", "size": 1073741825}])")},
        {"kind unknown", DeltaText(R"([{"path": "a", "kind": "copy", "size": 1}])")},
        {"a member with an unknown key", DeltaText(R"([{"path": "a", "kind": "whole", "size": 1, "mode": 493}])")},
        {"a path climbing out", DeltaText(R"([{"path": "../etc/passwd", "kind": "whole", "size": 1}])")},
        {"a path climbing out inside", DeltaText(R"([{"path": "a/../../b", "kind": "whole", "size": 1}])")},
        {"an absolute path", DeltaText(R"([{"path": "/etc/passwd", "kind": "whole", "size": 1}])")},
        {"an empty path", DeltaText(R"([{"path": "", "kind": "whole", "size": 1}])")},
        {"a path with a dot part", DeltaText(R"([{"path": "a/./b", "kind": "whole", "size": 1}])")},
        {"a path with a NUL", DeltaText(R"([{"path": "a\u0000b", "kind": "whole", "size": 1}])")},
        {"a removed path climbing out", DeltaText("[]", R"(["../x"])")},
        {"a removed path not a string", DeltaText("[]", R"([7])")},
        {"no tree", R"({"sku": "P", "version": "1.1", "folder": "opt/p", "base": {"version": "1.0", "tree": ")" +
                        kTree + R"("}, "members": [], "removed": []})"},
        {"a delta field in a full manifest",
         R"({"sku": "P", "version": "1.1", "folder": "opt/p", "tree": ")" + kTree + "\"}"},
        {"nested too deep", DeltaText("[]", "[" + std::string(40, '[') + std::string(40, ']') + "]")},
    };
    // Each text must be refused with a non-empty error. The Manifest is fresh each time, so a case
    // cannot lean on fields left over from the one before.
    for (const auto& [name, text] : cases)
    {
        Manifest manifest;
        std::string error;
        EXPECT_FALSE(ParseManifest(text, manifest, error)) << name;
        EXPECT_FALSE(error.empty()) << name;
    }
}

// The same key may appear in sibling objects and at different depths; a duplicate inside one
// nested object is refused, and so is text after the value.
TEST(StrictJsonTest, SeesADuplicateKeyAtAnyDepthButNotInSeparateObjects)
{
    nlohmann::json value;
    std::string error;
    EXPECT_TRUE(Norvale::Trust::ParseStrictJson(R"([{"a": 1}, {"a": 2}, {"b": {"a": 3}, "a": 4}])", value, error))
        << error;
    EXPECT_EQ(value[2]["b"]["a"], 3);
    EXPECT_FALSE(Norvale::Trust::ParseStrictJson(R"([{"a": 1}, {"b": {"a": 3, "a": 3}}])", value, error));
    EXPECT_NE(error.find("twice"), std::string::npos) << error;
    EXPECT_FALSE(Norvale::Trust::ParseStrictJson("{\"a\": 1} x", value, error));
}

// A small folder with an executable, a text file and an empty subfolder, rebuilt on demand so
// every change is measured against the same starting tree.
class TreeTest : public ::testing::Test
{
protected:
    void SetUp() override { Build(); }

    // remove_all first, so a change from the previous round (a rename, an extra folder) does not
    // carry over.
    void Build()
    {
        fs::remove_all(Root());
        WriteFile(Root() / "bin/app", "binary");
        fs::permissions(Root() / "bin/app", fs::perms(0755));
        WriteFile(Root() / "doc.txt", "text");
        fs::create_directories(Root() / "empty");
    }

    fs::path Root() const { return mDir.Path() / "folder"; }

    // EXPECT, not ASSERT, because this helper returns a value; on failure the digest stays empty
    // and the comparisons that follow fail.
    std::string Tree()
    {
        ScopedFd fd(open(Root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        std::string digest;
        std::string error;
        EXPECT_TRUE(Norvale::Delta::HashTree(fd.Get(), digest, error)) << error;
        return digest;
    }

    TempDir mDir;
};

// The record at the top must not move the hash; every other change, including a file carrying the
// record's name lower down, must.
TEST_F(TreeTest, ChangesWithEveryPartOfTheListingButNotWithTheRecord)
{
    const std::string original = Tree();
    EXPECT_EQ(original.size(), 64u);
    WriteFile(Root() / Norvale::Trust::kRecordName, R"({"sku": "P", "version": "1.0", "sha256": "x"})");
    EXPECT_EQ(Tree(), original) << "the record is not part of the tree";

    const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> changes{
        {"content", [](const fs::path& r) { WriteFile(r / "doc.txt", "txet"); }},
        {"mode", [](const fs::path& r) { fs::permissions(r / "doc.txt", fs::perms(0755)); }},
        {"name", [](const fs::path& r) { fs::rename(r / "doc.txt", r / "doc2.txt"); }},
        {"an empty folder", [](const fs::path& r) { fs::create_directories(r / "more"); }},
        {"a file moved into a folder", [](const fs::path& r) { fs::rename(r / "doc.txt", r / "empty/doc.txt"); }},
        {"the record below the top",
         [](const fs::path& r) { WriteFile(r / "empty" / Norvale::Trust::kRecordName, "x"); }},
    };
    for (const auto& [name, change] : changes)
    {
        Build();
        change(Root());
        // Build() runs before each change, so each change is compared alone against the original.
        EXPECT_NE(Tree(), original) << name;
    }
    Build();
    // Only the execute bits count: the installer makes nothing but 0644 and 0755.
    fs::permissions(Root() / "doc.txt", fs::perms(0600));
    EXPECT_EQ(Tree(), original);
}

// A relative symlink to a file inside the folder is refused all the same, and the error names the
// link.
TEST_F(TreeTest, RefusesWhatIsNeitherAFileNorAFolder)
{
    fs::create_symlink("doc.txt", Root() / "link");
    ScopedFd fd(open(Root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string digest;
    std::string error;
    EXPECT_FALSE(Norvale::Delta::HashTree(fd.Get(), digest, error));
    EXPECT_NE(error.find("link"), std::string::npos) << error;
}

// Expand's size argument is both the bound on the output and the exact size required; a patch also
// needs the same base it was made from.
TEST(PatchTest, ExpandsOnlyToExactlyItsSizeAgainstItsOwnBase)
{
    const std::string base = PatternBytes(300000, 4);
    std::string next = base;
    // Nine bytes, "different", replace nine bytes at offset 123456, so the size stays 300000.
    next.replace(123456, 9, "different");
    std::string patch;
    std::string whole;
    std::string error;
    ASSERT_TRUE(Norvale::Delta::MakePatch(base, next, patch, error)) << error;
    ASSERT_TRUE(Norvale::Delta::CompressWhole(next, whole, error)) << error;
    // A patch for nine changed bytes out of 300000 fits under 1000.
    EXPECT_LT(patch.size(), 1000u);

    std::string out;
    ASSERT_TRUE(Norvale::Delta::Expand(patch, &base, next.size(), out, error)) << error;
    EXPECT_EQ(out, next);
    ASSERT_TRUE(Norvale::Delta::Expand(whole, nullptr, next.size(), out, error)) << error;
    EXPECT_EQ(out, next);

    // Same length, but with another pattern parameter, so its contents differ from base.
    const std::string otherBase = PatternBytes(300000, 5);
    struct Case
    {
        const char* name;
        std::string frame;
        const std::string* base;
        uint64_t size;
    };
    // Every case changes one input from a successful call: the bound, the size, the base, or the
    // frame's bytes.
    const std::vector<Case> refused{
        {"a bound one byte short", patch, &base, next.size() - 1},
        {"a size one byte long", patch, &base, next.size() + 1},
        {"a whole file past its bound", whole, nullptr, 1000},
        {"another base", patch, &otherBase, next.size()},
        {"no base", patch, nullptr, next.size()},
        {"a cut frame", patch.substr(0, patch.size() / 2), &base, next.size()},
        {"data after the frame", whole + whole, nullptr, next.size()},
        {"an empty frame", "", nullptr, 0},
        {"not a frame", "not zstd at all", nullptr, 15},
    };
    for (const auto& c : refused)
    {
        std::string result;
        EXPECT_FALSE(Norvale::Delta::Expand(c.frame, c.base, c.size, result, error)) << c.name;
    }
}
} // namespace
