// The real norvale-pkginstaller applying deltas to an installed release: a
// delta written by the publisher's own code gives exactly the tree of a full
// install of the new release; a hostile or unfitting delta is refused and
// leaves everything in the sandbox exactly as it was.
#include "tests/support/Wait.h"
#include "tests/trust/PackageBuilder.h"
#include "tests/trust/TrustTestSupport.h"
#include "tools/delta/Patch.h"
#include "tools/delta/Tree.h"
#include "tools/publish/DeltaWriter.h"
#include "tools/publish/PackageWriter.h"
#include "tools/trust/Manifest.h"
#include "tools/trust/ProductFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <sstream>

using namespace Norvale::Test;
using Member = PackageMember;
using Norvale::Test::WaitFor;

namespace {
// Every manifest the tests write carries this sku, full and delta alike, so the delta names the
// same product that the 1.0.0 full package installed.
const std::string kSku = "DELTA-PRODUCT";
// Relative folder that each payload holds and that each install creates below its target; TreeOf,
// Listing and the delta member paths all work below it.
const std::string kFolder = "opt/prod";

// path -> type, mode and content of everything below `root`, the install record left out when asked.
std::map<std::string, std::string> Listing(const fs::path& root, bool withRecord = true)
{
    // Keyed by relative path, so listings of two different roots compare equal exactly when their
    // entries match, whatever order the iterator walks them in.
    std::map<std::string, std::string> listing;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it)
    {
        // Relative to root, so Target()/kFolder and reference/kFolder give the same keys.
        const std::string name = fs::relative(it->path(), root).string();
        // The record is skipped by file name alone, at any depth, not only at the top of root.
        if (!withRecord && it->path().filename() == Norvale::Trust::kRecordName)
            continue;
        struct stat info
        {};
        // lstat, not stat, so a symlink is described as itself with its target text, and is not
        // followed into what it points at.
        if (lstat(it->path().c_str(), &info) != 0)
            throw std::runtime_error("cannot stat " + it->path().string());
        std::ostringstream line;
        // Only the permission bits, in octal, lead each line; a large binary reads as, for
        // example, "755 file 400000 <md5>".
        line << std::oct << (info.st_mode & 07777) << std::dec << " ";
        if (S_ISLNK(info.st_mode))
            line << "symlink -> " << fs::read_symlink(it->path()).string();
        else if (S_ISDIR(info.st_mode))
            line << "folder";
        else if (S_ISREG(info.st_mode))
            line << "file " << info.st_size << " " << Md5Hex(ReadFile(it->path()));
        else
            line << "special";
        // Each entry's line carries its mode, type, size and content hash, so a difference in any
        // of them makes two listings unequal.
        listing[name] = line.str();
    }
    return listing;
}

// Renders a listing as indented "path: line" rows for failure messages.
std::string Describe(const std::map<std::string, std::string>& listing)
{
    std::string text;
    for (const auto& [path, line] : listing)
        text.append("  ").append(path).append(": ").append(line).append("\n");
    return text;
}

// Hashes the folder through a directory descriptor, as the installer's side of HashTree takes one.
// It throws on failure, so a test stops instead of comparing an empty digest.
std::string TreeOf(const fs::path& dir)
{
    ScopedFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string digest;
    std::string error;
    if (!Norvale::Delta::HashTree(fd.Get(), digest, error))
        throw std::runtime_error(error);
    return digest;
}

// With a base, the frame is a patch from base to content; without one, it is content compressed
// whole. These are the two member kinds a delta manifest marks as patch or whole.
std::string Frame(const std::string& content, const std::string* base = nullptr)
{
    std::string frame;
    std::string error;
    const bool made = base != nullptr ? Norvale::Delta::MakePatch(*base, content, frame, error)
                                      : Norvale::Delta::CompressWhole(content, frame, error);
    if (!made)
        throw std::runtime_error(error);
    return frame;
}

// A delta as a test can bend it: the manifest's delta part and the package's members after the manifest.
struct DeltaParts
{
    // Only its delta fields and its sku, version and folder are written out, through
    // DeltaManifestText.
    Norvale::Trust::Manifest manifest;
    // Package members after the manifest, in package order: index 0 is the folder, 1 VERSION, 2
    // bin/app, 3 share/c.txt, as GoodParts builds them.
    std::vector<Member> members;
};

// The manifest goes first, then the members. The manifest text comes from the publisher's own
// serializer, so a bent field reaches the installer exactly as the publisher would have written
// it.
std::string DeltaBytes(const DeltaParts& parts)
{
    std::vector<Member> members{Member::File(
        Norvale::Trust::kManifestName, Norvale::Publish::DeltaManifestText(parts.manifest, parts.manifest.delta))};
    members.insert(members.end(), parts.members.begin(), parts.members.end());
    return PackageBytes(members);
}

// Release 1.0.0 installed (by a full package) in "target"; release 1.1.0 in "next" changes the
// binary in a few places, edits VERSION, adds share/c.txt and removes share/b.txt.
class DeltaSandbox : public ::testing::Test
{
public:
    // Builds both payloads and installs 1.0.0 in full, so every test starts from a real installed
    // base.
    void SetUp() override
    {
        mApp = PatternBytes(400000, 3);
        WriteFile(Base() / "bin/app", mApp);
        fs::permissions(Base() / "bin/app", fs::perms(0755));
        WriteFile(Base() / "share/a.txt", "kept as it is\n");
        WriteFile(Base() / "share/b.txt", "removed by 1.1.0\n");
        WriteFile(Base() / "VERSION", "1.0.0\n");
        fs::create_directories(Base() / "empty");

        // Three 16-byte overwrites at offsets 1000, 150000 and 390000. "a changed region" is
        // exactly 16 bytes, so the new binary keeps the old size of 400000 and differs in only 48
        // bytes.
        mNewApp = mApp;
        for (std::size_t at : {1000u, 150000u, 390000u})
            mNewApp.replace(at, 16, "a changed region");
        WriteFile(Next() / "bin/app", mNewApp);
        fs::permissions(Next() / "bin/app", fs::perms(0755));
        WriteFile(Next() / "share/a.txt", "kept as it is\n");
        WriteFile(Next() / "share/c.txt", "added by 1.1.0\n");
        WriteFile(Next() / "VERSION", "1.1.0\n");
        fs::create_directories(Next() / "empty");

        // InstallFull takes the payload root; WritePackage finds kFolder inside it.
        ASSERT_EQ(InstallFull(mDir.Path() / "base-payload", "1.0.0", Target()).status, 0);
        // A file beside the target, so the hostile tests' snapshot of the whole sandbox also shows
        // that nothing outside the target was touched.
        WriteFile(Sandbox() / "outside/keep", "not the product's\n");
    }

    fs::path Sandbox() const { return mDir.Path() / "sandbox"; }
    fs::path Target() const { return Sandbox() / "target"; }
    fs::path Base() const { return mDir.Path() / "base-payload" / kFolder; }
    fs::path Next() const { return mDir.Path() / "next-payload" / kFolder; }

    // Runs the real installer as a child process with mDir as its working directory.
    ToolRun Install(const fs::path& package, const fs::path& target)
    {
        return RunTool({NORVALE_PKGINSTALLER, "-verboseR", "-target", target.string(), "-pkg", package.string()},
                       mDir.Path());
    }

    // The package is removed first and then created with O_EXCL, so a second call for the same
    // version writes a fresh file. The inner scope closes the descriptor before the installer
    // reads the package.
    ToolRun InstallFull(const fs::path& payload, const std::string& version, const fs::path& target)
    {
        const fs::path package = mDir.Path() / ("full-" + version + ".pkg");
        fs::remove(package);
        {
            ScopedFd fd(open(package.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
            std::string error;
            Norvale::Trust::Manifest manifest;
            manifest.sku = kSku;
            manifest.version = version;
            manifest.folder = kFolder;
            if (!Norvale::Publish::WritePackage(payload.string(), manifest, fd.Get(), error))
                throw std::runtime_error(error);
        }
        fs::create_directories(target);
        return Install(package, target);
    }

    // The delta from 1.0.0 to 1.1.0 as the test writes it by hand, member by member.
    DeltaParts GoodParts() const
    {
        // Every field is set by hand rather than by WriteDeltaPackage, so each hostile case can
        // change exactly one of them.
        DeltaParts parts;
        parts.manifest.sku = kSku;
        parts.manifest.version = "1.1.0";
        parts.manifest.folder = kFolder;
        parts.manifest.isDelta = true;
        auto& delta = parts.manifest.delta;
        delta.baseVersion = "1.0.0";
        // Both tree hashes come from the payload folders. The installed folder must hash like
        // Base(), since the record is left out of the tree.
        delta.baseTree = TreeOf(Base());
        delta.tree = TreeOf(Next());
        // Sizes are the expanded outputs: "1.1.0\n" is 6 bytes, "added by 1.1.0\n" 15, and bin/app
        // keeps 400000. Only bin/app is a patch; share/a.txt is unchanged and has no member, and
        // share/b.txt appears only in removed.
        delta.members = {{"VERSION", false, 6}, {"bin/app", true, mNewApp.size()}, {"share/c.txt", false, 15}};
        delta.removed = {"share/b.txt"};
        parts.members = {Member::Directory(kFolder), Member::File(kFolder + "/VERSION", Frame("1.1.0\n")),
                         Member::File(kFolder + "/bin/app", Frame(mNewApp, &mApp), 0755),
                         Member::File(kFolder + "/share/c.txt", Frame("added by 1.1.0\n"))};
        return parts;
    }

    std::string mApp;
    std::string mNewApp;
    TempDir mDir;
};

// Writes the delta with the publisher's WriteDeltaPackage, applies it, and compares the result
// with a full install of 1.1.0 into a separate reference folder.
TEST_F(DeltaSandbox, PublishersDeltaGivesExactlyTheTreeOfAFullInstall)
{
    const fs::path package = mDir.Path() / "delta.pkg";
    Norvale::Trust::DeltaManifest written;
    {
        ScopedFd fd(open(package.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        Norvale::Trust::Manifest manifest;
        manifest.sku = kSku;
        manifest.version = "1.1.0";
        manifest.folder = kFolder;
        std::string error;
        ASSERT_TRUE(Norvale::Publish::WriteDeltaPackage(Base().string(), "1.0.0", Next().string(), manifest, fd.Get(),
                                                        written, error))
            << error;
    }
    EXPECT_EQ(written.removed, std::vector<std::string>{"share/b.txt"});
    ASSERT_EQ(written.members.size(), 3u);
    // manifest members[1] is bin/app, since the members come in the same order as in GoodParts.
    EXPECT_TRUE(written.members[1].patch) << "a few changed bytes in a large file travel as a patch";
    // 400000 / 20 gives a limit of 20000 bytes, far less than the whole binary would need.
    EXPECT_LT(fs::file_size(package), mApp.size() / 20);

    const ToolRun run = Install(package, Target());
    ASSERT_EQ(run.status, 0) << run.err;
    const fs::path reference = Sandbox() / "reference";
    ASSERT_EQ(InstallFull(mDir.Path() / "next-payload", "1.1.0", reference).status, 0);
    // The record is left out because it differs by design: it names the delta package, not the
    // full one.
    EXPECT_EQ(Listing(Target() / kFolder, false), Listing(reference / kFolder, false));
    EXPECT_EQ(TreeOf(Target() / kFolder), TreeOf(Next()));

    Norvale::Trust::InstalledRecord record;
    std::string error;
    ASSERT_TRUE(Norvale::Trust::ParseRecord(ReadFile(Target() / kFolder / Norvale::Trust::kRecordName), record, error));
    EXPECT_EQ(record.version, "1.1.0");
    // The record holds the hash of the package actually applied, here the delta.
    EXPECT_EQ(record.sha256, Sha256Hex(ReadFile(package)));
    // Only the folder was exchanged: nothing stays beside it once the old one is removed (after the
    // installer's success, in the background).
    EXPECT_TRUE(WaitFor([this] { return Listing(Target() / "opt").size() == Listing(Target() / kFolder).size() + 1; }))
        << Describe(Listing(Target() / "opt"));
}

// Proves that GoodParts is a valid delta on its own, so each hostile case below fails only because
// of its bend.
TEST_F(DeltaSandbox, HandWrittenDeltaApplies)
{
    const fs::path package = mDir.Path() / "delta.pkg";
    WriteFile(package, DeltaBytes(GoodParts()));
    const ToolRun run = Install(package, Target());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(TreeOf(Target() / kFolder), TreeOf(Next()));
}

// One way to make the delta unfit, applied to a fresh GoodParts.
struct HostileDelta
{
    std::string name;
    std::function<void(DeltaParts&, const DeltaSandbox&)> bend; // what makes the delta unfit
    std::string reason;                                         // expected in the error
};

// Lets gtest print a case by its name instead of dumping the lambda's bytes.
void PrintTo(const HostileDelta& c, std::ostream* out)
{
    *out << c.name;
}

class HostileDeltaTest : public DeltaSandbox, public ::testing::WithParamInterface<HostileDelta>
{};

// Bends the delta (or the live install), applies it, and expects status 1, the expected reason in
// stderr, and a sandbox identical to the one before the install ran.
TEST_P(HostileDeltaTest, IsRefusedWithTheFolderUnchanged)
{
    const HostileDelta& c = GetParam();
    DeltaParts parts = GoodParts();
    // The bend runs after SetUp's install, so the cases that edit files under Target() change the
    // live base itself.
    c.bend(parts, *this);
    const fs::path package = mDir.Path() / "hostile.pkg";
    WriteFile(package, DeltaBytes(parts));
    // The snapshot is taken after the bend, so those local edits count as part of the state that
    // must survive.
    const auto before = Listing(Sandbox());

    const ToolRun run = Install(package, Target());
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    // Covers the target, its record, the outside/keep file, and any temporary folder the installer
    // might leave behind.
    EXPECT_EQ(Listing(Sandbox()), before);
}

// Sixty-four lowercase hex digits, the shape the manifest parser accepts for a tree, so the bent
// manifest still parses and the refusal comes from comparing trees.
const std::string kZeroTree(64, '0');

// Each case starts from GoodParts; the last lambda turns a case's name into its test name.
INSTANTIATE_TEST_SUITE_P(
    Deltas, HostileDeltaTest,
    ::testing::Values(
        HostileDelta{"PatchForAPathOutsideTheFolder",
                     [](DeltaParts& p, const DeltaSandbox&) { p.manifest.delta.members[1].path = "../bin/app"; },
                     "outside the folder"},
        HostileDelta{
            "MemberOutsideTheFolder",
            [](DeltaParts& p, const DeltaSandbox&) { p.members.push_back(Member::File("opt/elsewhere", Frame("x"))); },
            "outside"},
        HostileDelta{"MemberTheManifestDoesNotList",
                     [](DeltaParts& p, const DeltaSandbox&) {
                         // A well-formed frame under the folder that no manifest entry names.
                         p.members.push_back(Member::File(kFolder + "/share/d.txt", Frame("d")));
                     },
                     "does not list"},
        HostileDelta{"MemberTheManifestListsIsMissing",
                     [](DeltaParts& p, const DeltaSandbox&) { p.members.pop_back(); }, "lacks its member"},
        HostileDelta{"PatchOutputPastItsBound",
                     [](DeltaParts& p, const DeltaSandbox&) { p.manifest.delta.members[1].size -= 1; },
                     "past its bound"},
        HostileDelta{"PatchOutputShortOfItsSize",
                     [](DeltaParts& p, const DeltaSandbox&) { p.manifest.delta.members[1].size += 1; }, "expands to"},
        HostileDelta{"ResultWithAnotherTree",
                     [](DeltaParts& p, const DeltaSandbox&) { p.manifest.delta.tree = kZeroTree; },
                     "do not hash to its tree"},
        HostileDelta{"BaseVersionMismatch",
                     [](DeltaParts& p, const DeltaSandbox&) { p.manifest.delta.baseVersion = "0.9.0"; },
                     "base differs"},
        HostileDelta{"LocallyModifiedFile",
                     [](DeltaParts&, const DeltaSandbox& s) {
                         // The live file no longer matches release 1.0.0, so the installed
                         // folder's tree stops matching the manifest's baseTree.
                         WriteFile(s.Target() / kFolder / "share/a.txt", "changed by hand\n");
                     },
                     "base differs"},
        HostileDelta{"LocallyAddedSymlink",
                     [](DeltaParts&, const DeltaSandbox& s) {
                         // An extra entry in the installed folder that changes the base. The
                         // link's target is never read.
                         fs::create_symlink("/etc/passwd", s.Target() / kFolder / "share/link");
                     },
                     "base differs"},
        HostileDelta{"BaseTreeOfAnotherRelease",
                     [](DeltaParts& p, const DeltaSandbox&) { p.manifest.delta.baseTree = kZeroTree; }, "base differs"},
        HostileDelta{"PatchAgainstAFileTheBaseLacks",
                     [](DeltaParts& p, const DeltaSandbox&) { p.manifest.delta.members[2].patch = true; },
                     "has no base file"},
        HostileDelta{"RemovesWhatTheBaseLacks",
                     [](DeltaParts& p, const DeltaSandbox&) { p.manifest.delta.removed.push_back("share/z.txt"); },
                     "does not hold"},
        HostileDelta{"DamagedFrame",
                     [](DeltaParts& p, const DeltaSandbox&) {
                         // p.members[2] is bin/app's patch frame. Flipping one byte in its middle
                         // damages it while keeping its length.
                         std::string& frame = p.members[2].content;
                         // XOR with a nonzero value always changes the byte.
                         frame[frame.size() / 2] = static_cast<char>(frame[frame.size() / 2] ^ 0x5a);
                     },
                     "refused"},
        HostileDelta{"PatchAgainstAnotherBase",
                     [](DeltaParts& p, const DeltaSandbox& s) {
                         // Made against a base that holds what the live file lacks: applied to the live
                         // file, the copies it makes give other bytes.
                         const std::string other = s.mNewApp;
                         // The patch is made against mNewApp itself, so against the live 1.0.0
                         // binary the copies it makes yield other bytes. `other` is a copy of
                         // mNewApp, so Frame gets a base pointer distinct from the content it
                         // patches toward.
                         p.members[2].content = Frame(s.mNewApp, &other);
                     },
                     "refused"}),
    [](const ::testing::TestParamInfo<HostileDelta>& info) { return info.param.name; });
} // namespace
