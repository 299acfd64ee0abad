// The real norvale-pkginstaller against hostile packages: each one is refused
// and leaves the target and everything beside it exactly as it was (a full
// listing with types, modes, contents and symlink targets before and after).
// Good packages install with plain modes, over an older install too.
#include "tests/trust/PackageBuilder.h"
#include "tests/trust/TrustTestSupport.h"
#include "tests/support/Wait.h"
#include "tools/trust/Manifest.h"
#include "tools/trust/ProductFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <sstream>

using namespace Norvale::Test;
using Norvale::Test::WaitFor;
using Member = PackageMember;
using Kind = PackageMember::Kind;

namespace {
// The path comes from the NORVALE_PKGINSTALLER macro, so the real program is run.
std::string Installer()
{
    return NORVALE_PKGINSTALLER;
}

// path -> type, mode and content (or symlink target) of everything below `root`.
std::map<std::string, std::string> Listing(const fs::path& root)
{
    // Keys are paths relative to root joined with '/', and the map keeps them sorted, so two
    // listings compare and print in a stable order.
    std::map<std::string, std::string> listing;
    // The lambda calls itself through the std::function to descend into each folder.
    std::function<void(const fs::path&, const std::string&)> walk = [&](const fs::path& folder,
                                                                        const std::string& prefix) {
        for (const auto& entry : fs::directory_iterator(folder))
        {
            const fs::path path = entry.path();
            const std::string name = prefix + path.filename().string();
            struct stat info
            {};
            // lstat describes a symlink itself, never what it points to, and the walk enters only
            // entries lstat calls folders, so a link to outside the sandbox is listed, not
            // followed.
            if (lstat(path.c_str(), &info) != 0)
                throw std::runtime_error("cannot stat " + path.string());
            std::ostringstream line;
            // Each line holds the mode bits in octal including setuid, setgid and sticky, the
            // owner uid, then the kind; a 0644 file holding "x\n" reads "644 uid N file 2 "
            // followed by its MD5.
            line << std::oct << (info.st_mode & 07777) << std::dec << " uid " << info.st_uid << " ";
            if (S_ISLNK(info.st_mode))
                line << "symlink -> " << fs::read_symlink(path).string();
            else if (S_ISDIR(info.st_mode))
                line << "folder";
            else if (S_ISREG(info.st_mode))
                line << "file " << info.st_size << " " << Md5Hex(ReadFile(path));
            else
                line << "special " << (info.st_mode & S_IFMT);
            listing[name] = line.str();
            if (S_ISDIR(info.st_mode))
                walk(path, name + "/");
        }
    };
    walk(root, "");
    return listing;
}

// One indented line per entry, for failure messages.
std::string Describe(const std::map<std::string, std::string>& listing)
{
    std::string text;
    for (const auto& [path, line] : listing)
        text += "  " + path + ": " + line + "\n";
    return text;
}

// A sandbox with an older install in "target" and files of someone else's
// in "outside", which no package may reach.
class InstallerSandbox : public ::testing::Test
{
public:
    // Each test starts from the same state: a foreign file in outside, version 1.0.0 installed
    // into target with its product folder opt, and a user's file opt/notes added inside that
    // product folder after the install.
    void SetUp() override
    {
        fs::create_directories(Outside());
        WriteFile(Outside() / "keep", "not the product's\n");
        WritePackage(mDir.Path() / "old.pkg", {Member::Manifest("SAMPLE-PRODUCT", "1.0.0"),
                                               Member::File("opt/norvale/SampleProduct/VERSION", "1.0.0\n"),
                                               Member::File("opt/norvale/SampleProduct/run", "#!/bin/sh\n", 0755)});
        // The target folder does not exist yet; the installer makes it, its parent sandbox having
        // been created above.
        const ToolRun old = Install(mDir.Path() / "old.pkg");
        ASSERT_EQ(old.status, 0) << old.err;
        WriteFile(Target() / "opt" / "notes", "the user's own\n");
    }

    fs::path Sandbox() const { return mDir.Path() / "sandbox"; }
    fs::path Target() const { return Sandbox() / "target"; }
    fs::path Outside() const { return Sandbox() / "outside"; }

    // An empty target means the usual one; every run passes -verboseR, so stdout carries the
    // progress lines.
    ToolRun Install(const fs::path& package, const fs::path& target = fs::path())
    {
        return RunTool({Installer(), "-verboseR", "-target", (target.empty() ? Target() : target).string(), "-pkg",
                        package.string()},
                       mDir.Path());
    }

    TempDir mDir;
};

// One refused package: its bytes are built from the sandbox so names can point into outside.
struct HostileCase
{
    std::string name;
    std::function<std::string(const InstallerSandbox&)> package; // the package's bytes
    std::function<void(const InstallerSandbox&)> prepare;        // changes to the sandbox first
    std::string target;                                          // below the sandbox; "" for the usual target
    std::string reason;                                          // expected in the error
};

// Lets gtest print a case by its name instead of dumping its members.
void PrintTo(const HostileCase& c, std::ostream* out)
{
    *out << c.name;
}

// Puts the default manifest, whose product folder is opt, in front of the payload, so payload
// names must lie under opt to pass that rule.
std::string Good(const std::vector<Member>& payload)
{
    std::vector<Member> members{Member::Manifest()};
    members.insert(members.end(), payload.begin(), payload.end());
    return PackageBytes(members);
}

// A package the installer accepts, used as the base of the damaged-package cases.
std::string AGoodPackage()
{
    return Good({Member::Directory("opt"), Member::File("opt/norvale/SampleProduct/VERSION", "2.0.0\n"),
                 Member::File("opt/norvale/SampleProduct/Resources.bin", PatternBytes(300000, 5))});
}

class HostilePackageTest : public InstallerSandbox, public ::testing::WithParamInterface<HostileCase>
{};

TEST_P(HostilePackageTest, IsRefusedWithTheTargetUnchanged)
{
    const HostileCase& c = GetParam();
    // prepare runs before the listing, so what it changes is part of the state that must survive.
    if (c.prepare)
        c.prepare(*this);
    const fs::path package = mDir.Path() / "hostile.pkg";
    WriteFile(package, c.package(*this));
    const auto before = Listing(Sandbox());

    // A case's target names a path below the sandbox, such as linked-target.
    const ToolRun run = Install(package, c.target.empty() ? Target() : Sandbox() / c.target);

    EXPECT_EQ(run.status, 1) << run.out << run.err;
    // rfind from position 0 is a starts-with test: the error must begin with "installer: ".
    EXPECT_EQ(run.err.rfind("installer: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("The install was successful."), std::string::npos);
    const auto after = Listing(Sandbox());
    // The listing covers the whole sandbox, outside included, so any file written, removed or
    // changed anywhere fails here.
    EXPECT_EQ(after, before) << "before:\n" << Describe(before) << "after:\n" << Describe(after);
}

// Each case names the test, builds the bytes, optionally prepares the sandbox, picks a target and
// gives the text the error must contain.
const std::vector<HostileCase> kHostile{
    {"SymlinkMember",
     [](const InstallerSandbox& s) { return Good({Member::Symlink("opt/link", s.Outside().string())}); }, nullptr, "",
     "symlink"},
    {"RelativeSymlinkMember", [](const InstallerSandbox&) { return Good({Member::Symlink("opt/up", "../..")}); },
     nullptr, "", "symlink"},
    {"SymlinkThenAFileThroughIt",
     [](const InstallerSandbox& s) {
         return Good({Member::Symlink("opt/link", s.Outside().string()), Member::File("opt/link/evil", "gotcha\n")});
     },
     nullptr, "", "symlink"},
    // A symlink on the way to the product folder, or in its place: the folder above is entered
    // without following it, the product folder is never exchanged with one.
    {"FileThroughASymlinkInTheTarget",
     [](const InstallerSandbox&) {
         // The product folder opt/link/p lies behind the symlink that prepare makes at opt/link.
         return PackageBytes({Member::Manifest("P", "1.0", "opt/link/p"), Member::File("opt/link/p/evil", "gotcha\n")});
     },
     [](const InstallerSandbox& s) { fs::create_symlink(s.Outside(), s.Target() / "opt" / "link"); }, "",
     "symlink or a file on the way to opt/link/p"},
    {"FolderThroughASymlinkInTheTarget",
     [](const InstallerSandbox&) {
         return PackageBytes({Member::Manifest("P", "1.0", "opt/norvale/SampleProduct"),
                              Member::Directory("opt/norvale/SampleProduct/sub")});
     },
     [](const InstallerSandbox& s) {
         // The installed opt/norvale moves to outside and a symlink replaces it, so the existing
         // path to the product folder runs through a link.
         fs::rename(s.Target() / "opt" / "norvale", s.Outside() / "norvale");
         fs::create_symlink(s.Outside() / "norvale", s.Target() / "opt" / "norvale");
     },
     "", "symlink or a file on the way to opt/norvale/SampleProduct"},
    {"ProductFolderIsASymlinkInTheTarget",
     [](const InstallerSandbox&) {
         // The product folder opt/keep is a symlink to outside by the time the installer runs.
         return PackageBytes({Member::Manifest("P", "1.0", "opt/keep"), Member::File("opt/keep/x", "x\n")});
     },
     [](const InstallerSandbox& s) { fs::create_symlink(s.Outside(), s.Target() / "opt" / "keep"); }, "",
     "which is a symlink"},
    {"TargetIsASymlink", [](const InstallerSandbox&) { return AGoodPackage(); },
     [](const InstallerSandbox& s) { fs::create_symlink(s.Outside(), s.Sandbox() / "linked-target"); }, "linked-target",
     "symlink"},
    {"AbsoluteName",
     [](const InstallerSandbox& s) { return Good({Member::File((s.Outside() / "evil").string(), "gotcha\n")}); },
     nullptr, "", "outside the target"},
    {"DotDotName", [](const InstallerSandbox&) { return Good({Member::File("../outside/evil", "gotcha\n")}); }, nullptr,
     "", "outside the target"},
    {"DotDotInsideAName",
     [](const InstallerSandbox&) { return Good({Member::File("opt/../../outside/evil", "gotcha\n")}); }, nullptr, "",
     "outside the target"},
    {"SetuidFile", [](const InstallerSandbox&) { return Good({Member::File("opt/tool", "#!/bin/sh\n", 04755)}); },
     nullptr, "", "setuid"},
    {"SetgidFile", [](const InstallerSandbox&) { return Good({Member::File("opt/tool", "#!/bin/sh\n", 02755)}); },
     nullptr, "", "setgid"},
    {"SetgidFolder", [](const InstallerSandbox&) { return Good({Member::Directory("opt/shared", 02775)}); }, nullptr,
     "", "setgid"},
    {"CharacterDevice", [](const InstallerSandbox&) { return Good({Member::Special("opt/null", Kind::CharDevice)}); },
     nullptr, "", "device"},
    {"BlockDevice", [](const InstallerSandbox&) { return Good({Member::Special("opt/disk", Kind::BlockDevice)}); },
     nullptr, "", "device"},
    {"Fifo", [](const InstallerSandbox&) { return Good({Member::Special("opt/pipe", Kind::Fifo)}); }, nullptr, "",
     "fifo"},
    {"HardLink",
     [](const InstallerSandbox&) {
         return Good({Member::File("opt/a", "a\n"), Member::HardLink("opt/b", "opt/a")});
     },
     nullptr, "", "hard link"},
    {"HardLinkToASystemFile",
     [](const InstallerSandbox&) { return Good({Member::HardLink("opt/passwd", "/etc/passwd")}); }, nullptr, "",
     "hard link"},
    {"TruncatedPackage",
     [](const InstallerSandbox&) {
         // Halving the bytes cuts the gzip stream short.
         const std::string bytes = AGoodPackage();
         return bytes.substr(0, bytes.size() / 2);
     },
     nullptr, "", "damaged"},
    {"PackageCutInItsLastBytes",
     [](const InstallerSandbox&) {
         // Dropping the last 4 bytes removes the stored uncompressed size at the end of the gzip
         // stream.
         const std::string bytes = AGoodPackage();
         return bytes.substr(0, bytes.size() - 4);
     },
     nullptr, "", "damaged"},
    {"ByteFlippedInTheChecksum",
     [](const InstallerSandbox&) {
         // A gzip stream ends with a 4-byte CRC32 and a 4-byte size, so the byte at size - 6 lies
         // in the CRC32; flipping its low bit leaves the compressed data intact but the check
         // failing.
         std::string bytes = AGoodPackage();
         bytes[bytes.size() - 6] = static_cast<char>(bytes[bytes.size() - 6] ^ 0x01);
         return bytes;
     },
     nullptr, "", "damaged"},
    {"DataAfterThePackage", [](const InstallerSandbox&) { return AGoodPackage() + "appended"; }, nullptr, "",
     "damaged"},
    {"NoManifest",
     [](const InstallerSandbox&) {
         // Without the manifest member the first member is a payload file.
         return PackageBytes({Member::File("opt/norvale/SampleProduct/VERSION", "2.0.0\n")});
     },
     nullptr, "", "manifest"},
    {"ManifestNotFirst",
     [](const InstallerSandbox&) {
         return PackageBytes({Member::File("opt/x", "x\n"), Member::Manifest()});
     },
     nullptr, "", "manifest"},
    {"NotGzip",
     [](const InstallerSandbox&) {
         return UncompressedPackageBytes({Member::Manifest(), Member::File("opt/x", "x\n")});
     },
     nullptr, "", "damaged"},
    {"OnlyAManifest", [](const InstallerSandbox&) { return Good({}); }, nullptr, "", "empty"},
    {"ProductFolderIsAFileInTheTarget",
     [](const InstallerSandbox&) {
         // The product folder name notes is an existing user file in the target, made by prepare.
         return PackageBytes({Member::Manifest("P", "1.0", "notes"), Member::File("notes/inside", "x\n")});
     },
     [](const InstallerSandbox& s) { WriteFile(s.Target() / "notes", "the user's own\n"); }, "", "not a folder"},
    {"AFileOnTheWayToTheProductFolder",
     [](const InstallerSandbox&) {
         // opt/notes is the user's file from SetUp, so the way to opt/notes/p runs through a file.
         return PackageBytes({Member::Manifest("P", "1.0", "opt/notes/p"), Member::File("opt/notes/p/x", "x\n")});
     },
     nullptr, "", "symlink or a file on the way to opt/notes/p"},
    // A product is one folder: nothing of the package may lie beside it.
    {"AMemberOutsideTheProductFolder",
     [](const InstallerSandbox&) {
         return PackageBytes({Member::Manifest("P", "1.0", "opt/p"), Member::File("opt/p/ok", "x\n"),
                              Member::File("opt/q/evil", "gotcha\n")});
     },
     nullptr, "", "opt/q/evil, outside its product folder opt/p"},
    {"AMemberAtTheTopOfTheTarget",
     [](const InstallerSandbox&) {
         // With the default manifest the product folder is opt, so evil at the top lies beside it.
         return Good({Member::File("opt/ok", "x\n"), Member::File("evil", "gotcha\n")});
     },
     nullptr, "", "evil, outside its product folder opt"},
    {"APayloadWithoutAFolder",
     [](const InstallerSandbox&) {
         // The manifest here has no folder key.
         return PackageBytes({Member::File(Norvale::Trust::kManifestName, "{\"sku\": \"P\", \"version\": \"1.0\"}"),
                              Member::File("VERSION", "1.0\n")});
     },
     nullptr, "", "names no product folder"},
    {"AFileInPlaceOfTheProductFolder",
     [](const InstallerSandbox&) {
         // opt is the product folder itself, sent as a file.
         return PackageBytes({Member::Manifest(), Member::File("opt", "x\n")});
     },
     nullptr, "", "in place of the folder opt"},
    {"TheInstallersOwnRecord",
     [](const InstallerSandbox&) {
         // A package may not ship the record the installer itself writes into the product folder.
         return Good({Member::File("opt/VERSION", "9\n"), Member::File("opt/.norvale-installed", "{}")});
     },
     nullptr, "", "the installer's own record"},
    {"AFileAndAFolderOfOneName",
     [](const InstallerSandbox&) {
         // opt/both comes first as a file, then as the parent of opt/both/inside.
         return Good({Member::File("opt/both", "x\n"), Member::File("opt/both/inside", "x\n")});
     },
     nullptr, "", "both as a file and as a folder"},
    {"AFileInPlaceOfTheTarget", [](const InstallerSandbox&) { return Good({Member::File(".", "x\n")}); }, nullptr, "",
     "in place of the target"},
};

// Each case's name becomes the test name, so names must be unique and valid gtest identifiers.
INSTANTIATE_TEST_SUITE_P(Packages, HostilePackageTest, ::testing::ValuesIn(kHostile),
                         [](const auto& info) { return info.param.name; });

// The first package is refused as a whole, so the second finds no symlink to
// go through and its file lands inside the target.
TEST_F(InstallerSandbox, ASymlinkRefusedInOnePackageLeavesNothingForTheNextToGoThrough)
{
    // The symlink comes after a plain file, so the file's absence afterwards shows the whole
    // package was refused.
    WritePackage(mDir.Path() / "first.pkg", {Member::Manifest(), Member::File("opt/first", "1\n"),
                                             Member::Symlink("opt/link", Outside().string())});
    // second.pkg would write through opt/link if the first had left that symlink behind.
    WritePackage(mDir.Path() / "second.pkg", {Member::Manifest(), Member::File("opt/link/evil", "gotcha\n")});
    const auto outside = Listing(Outside());
    const auto before = Listing(Sandbox());

    EXPECT_EQ(Install(mDir.Path() / "first.pkg").status, 1);
    EXPECT_EQ(Listing(Sandbox()), before);

    const ToolRun second = Install(mDir.Path() / "second.pkg");
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(Listing(Outside()), outside);
    // opt/link is now a real folder that the second package created.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(Target() / "opt" / "link")));
    EXPECT_EQ(ReadFile(Target() / "opt" / "link" / "evil"), "gotcha\n");
    EXPECT_FALSE(fs::exists(Target() / "opt" / "first"));
}

TEST_F(InstallerSandbox, RefusesAPackageNamedThroughASymlinkAndOneThatIsNotAFile)
{
    WriteFile(mDir.Path() / "good.pkg", AGoodPackage());
    fs::create_symlink(mDir.Path() / "good.pkg", mDir.Path() / "link.pkg");
    // A fifo named like a package; with the symlink, the missing file and the folder ".", none of
    // the four names is a regular file.
    ASSERT_EQ(mkfifo((mDir.Path() / "fifo.pkg").c_str(), 0600), 0);
    const auto before = Listing(Sandbox());
    for (const char* name : {"link.pkg", "fifo.pkg", "missing.pkg", "."})
    {
        const ToolRun run = Install(mDir.Path() / name);
        EXPECT_EQ(run.status, 1) << name;
        EXPECT_NE(run.err.find("is not a package file"), std::string::npos) << name << ": " << run.err;
    }
    EXPECT_EQ(Listing(Sandbox()), before);
}

TEST_F(InstallerSandbox, InstallsAGoodPackageIntoANewTargetWithPlainModes)
{
    // Modes are normalized: folders become 755 whatever they were, files with an execute bit such
    // as 0700 and 0777 become 755, others such as 0600 and 0666 become 644; the "./" member names
    // the target itself as a folder.
    WritePackage(mDir.Path() / "new.pkg",
                 {Member::Manifest("OTHER", "3.1", "app"), Member::Directory("./"), Member::Directory("app", 0700),
                  Member::File("app/private", "p\n", 0600), Member::File("app/open", "o\n", 0666),
                  Member::File("app/bin/tool", "#!/bin/sh\n", 0700), Member::File("app/bin/shared", "s\n", 0777),
                  Member::Directory("app/empty", 0777)});
    // fresh does not exist yet; its parent sandbox does.
    const fs::path target = Sandbox() / "fresh";

    const ToolRun run = Install(mDir.Path() / "new.pkg", target);

    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // With -verboseR each step is one line starting with "installer: "; the progress line is
    // printed with six decimals.
    EXPECT_EQ(run.out, "installer: Package name is new.pkg\n"
                       "installer: Installing at base path " +
                           target.string() +
                           "\n"
                           "installer: PHASE:Installing files\n"
                           "installer: %100.000000\n"
                           "installer: The install was successful.\n");
    // Expected owners are the test's effective uid.
    const std::string uid = std::to_string(geteuid());
    const std::map<std::string, std::string> expected{
        {"app", "755 uid " + uid + " folder"},
        {"app/bin", "755 uid " + uid + " folder"},
        {"app/bin/shared", "755 uid " + uid + " file 2 " + Md5Hex("s\n")},
        {"app/bin/tool", "755 uid " + uid + " file 10 " + Md5Hex("#!/bin/sh\n")},
        {"app/empty", "755 uid " + uid + " folder"},
        {"app/open", "644 uid " + uid + " file 2 " + Md5Hex("o\n")},
        {"app/private", "644 uid " + uid + " file 2 " + Md5Hex("p\n")},
    };
    // The listing is taken of the target itself, so keys start at app.
    auto listing = Listing(target);
    // The record of the install travels with the folder: what, which version, from which package.
    ASSERT_EQ(listing.count("app/.norvale-installed"), 1u) << Describe(listing);
    // The record's content is checked below, so only its mode and owner are checked here: "644 uid
    // " is 8 characters plus the uid and a blank, 13 in all for uid 1000.
    EXPECT_EQ(listing["app/.norvale-installed"].substr(0, 9 + uid.size()), "644 uid " + uid + " ");
    listing.erase("app/.norvale-installed");
    EXPECT_EQ(listing, expected) << Describe(listing);
    // The record holds sku and version from the manifest and the SHA-256 of the whole package
    // file.
    EXPECT_EQ(ReadFile(target / "app" / ".norvale-installed"),
              "{\"sku\": \"OTHER\", \"version\": \"3.1\", \"sha256\": \"" +
                  Sha256Hex(ReadFile(mDir.Path() / "new.pkg")) + "\"}\n");

    // Without -verboseR it says nothing; its parent must exist.
    EXPECT_EQ(
        RunTool({Installer(), "-target", (Sandbox() / "fresh2").string(), "-pkg", (mDir.Path() / "new.pkg").string()},
                mDir.Path())
            .out,
        "");
    // Sandbox/no does not exist, and the installer does not create missing parents of the target.
    const ToolRun orphan = Install(mDir.Path() / "new.pkg", Sandbox() / "no" / "parent");
    EXPECT_EQ(orphan.status, 1);
    EXPECT_NE(orphan.err.find("cannot create the target"), std::string::npos) << orphan.err;
    EXPECT_FALSE(fs::exists(Sandbox() / "no"));
}

TEST_F(InstallerSandbox, AnUpdateReplacesTheWholeFolderAndWritesIntoNoOldFile)
{
    // A hard link elsewhere to an installed file keeps the old content: the
    // old folder is exchanged and removed, never written into.
    ASSERT_EQ(link((Target() / "opt/norvale/SampleProduct/VERSION").c_str(), (Outside() / "hardlink").c_str()), 0);
    // A folder inside the product folder with a narrow mode, expected below to come back as 755.
    fs::permissions(Target() / "opt" / "norvale", fs::perms(0700));
    // A file in the target but beside the product folder opt, expected to survive the update.
    WriteFile(Target() / "beside", "not in the product's folder\n");
    const auto outside = Listing(Outside());
    WriteFile(mDir.Path() / "new.pkg", AGoodPackage());

    const ToolRun run = Install(mDir.Path() / "new.pkg");

    ASSERT_EQ(run.status, 0) << run.err;
    // The old folder goes after the installer has ended.
    EXPECT_TRUE(WaitFor(
        [this] {
            // A listing taken while the removal runs may meet an entry that has just gone.
            for (fs::directory_iterator it(Target()), end; it != end; ++it)
                if (it->path().filename().string().find(Norvale::Trust::kStagingPrefix) != std::string::npos)
                    return false;
            // No top-level name holds kStagingPrefix any more, so the old folder is gone.
            return true;
        },
        std::chrono::seconds(120)));
    const std::string uid = std::to_string(geteuid());
    auto listing = Listing(Target());
    // erase returns 1 only if the record was there.
    EXPECT_EQ(listing.erase("opt/.norvale-installed"), 1u);
    // What the new version does not ship (the old "run", a file put into the folder) is gone
    // with the old folder; folders come with plain modes.
    const std::map<std::string, std::string> expected{
        {"beside", "644 uid " + uid + " file 28 " + Md5Hex("not in the product's folder\n")},
        {"opt", "755 uid " + uid + " folder"},
        {"opt/norvale", "755 uid " + uid + " folder"},
        {"opt/norvale/SampleProduct", "755 uid " + uid + " folder"},
        {"opt/norvale/SampleProduct/Resources.bin",
         "644 uid " + uid + " file 300000 " + Md5Hex(PatternBytes(300000, 5))},
        {"opt/norvale/SampleProduct/VERSION", "644 uid " + uid + " file 6 " + Md5Hex("2.0.0\n")},
    };
    EXPECT_EQ(listing, expected) << Describe(listing);
    EXPECT_EQ(Listing(Outside()), outside);
    // The hard link shares the old file's inode, so its old content shows that inode was never
    // written.
    EXPECT_EQ(ReadFile(Outside() / "hardlink"), "1.0.0\n");
}

TEST(PackageInstallerUsageTest, BadArgumentsGiveTheUsageAndStatus2)
{
    TempDir dir;
    // Each vector misses a value or a required option, adds an extra word or an unknown option, or
    // gives an empty target.
    const std::vector<std::vector<std::string>> bad{
        {},
        {"-target", "/tmp/x"},
        {"-pkg", "/tmp/x.pkg"},
        {"-target", "/tmp/x", "-pkg"},
        {"-target", "/tmp/x", "-pkg", "/tmp/x.pkg", "extra"},
        {"-quiet", "-target", "/tmp/x", "-pkg", "/tmp/x.pkg"},
        {"-target", "", "-pkg", "/tmp/x.pkg"},
    };
    for (const auto& args : bad)
    {
        std::vector<std::string> argv{Installer()};
        argv.insert(argv.end(), args.begin(), args.end());
        const ToolRun run = RunTool(argv, dir.Path());
        EXPECT_EQ(run.status, 2) << args.size();
        // Every bad call gets the same one-line usage text on stderr.
        EXPECT_EQ(run.err, "usage: norvale-pkginstaller [-verboseR] -target ROOT -pkg PACKAGE\n");
    }
}
} // namespace
