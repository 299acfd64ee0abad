// Attaching, searching and detaching disk images, with the real stand-in tool
// and, where a command must not run or must misbehave, a recording one.
#include "platform/system/SystemCommands.h"
#include "platform/system/linux/LinuxToolSettings.h"
#include "tests/install/InstallTestSupport.h"
#include "updatemanager/src/resources/Installer.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace InstallTest;
using Norvale::UpdateManager::HasExtensionPredicate;
using Norvale::UpdateManager::Installer;
namespace Linux = Norvale::Platform::System::Linux;

namespace {
// FindAvailableVolume tries the base, then base-1, base-2 and so on, and returns the first
// candidate that is absent. A free lower number is reused, and the bare base wins even when only
// -1 is taken.
TEST(FindAvailableVolume, TakesTheFirstFreeCandidate)
{
    struct Case
    {
        const char* what;
        std::vector<std::string> present;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"nothing there", {}, "updatemanager"},
        {"base taken", {"updatemanager"}, "updatemanager-1"},
        {"base and -1 taken", {"updatemanager", "updatemanager-1"}, "updatemanager-2"},
        {"a gap is reused", {"updatemanager", "updatemanager-2"}, "updatemanager-1"},
        {"counter is appended to the base", {"updatemanager", "updatemanager-1", "updatemanager-2"}, "updatemanager-3"},
        {"only -1 taken", {"updatemanager-1"}, "updatemanager"},
    };
    for (const auto& c : cases)
    {
        // Each row gets a fresh folder, so the entries of one case cannot affect the next.
        TempDir dir;
        for (const auto& name : c.present)
            fs::create_directory(dir.Path() / name);
        EXPECT_EQ(Installer::FindAvailableVolume(dir.Path() / "updatemanager"), dir.Path() / c.expected) << c.what;
    }
}

// Any entry at a name counts as taken, even a plain file or a symlink whose target is missing, so
// the presence check cannot rely on following links.
TEST(FindAvailableVolume, AFileOrADanglingLinkTakesACandidate)
{
    TempDir dir;
    WriteFile(dir.Path() / "updatemanager", "");
    fs::create_symlink(dir.Path() / "nowhere", dir.Path() / "updatemanager-1");
    EXPECT_EQ(Installer::FindAvailableVolume(dir.Path() / "updatemanager"), dir.Path() / "updatemanager-2");
}

// A symlink pointing at itself makes every path through it fail with a loop error. That error must
// propagate, not be read as "not found", which would return the base.
TEST(FindAvailableVolume, RaisesFileSystemErrorsOtherThanNotFound)
{
    TempDir dir;
    fs::create_symlink(dir.Path() / "loop", dir.Path() / "loop");
    EXPECT_THROW(Installer::FindAvailableVolume(dir.Path() / "loop" / "updatemanager"), fs::filesystem_error);
}

// The disk-image tool replaced by a recorder, at the platform edge.
class MountWithRecordingTool : public ::testing::Test
{
protected:
    // Members are built in declaration order, so mDir exists before the recorder and the tools
    // variable take paths inside it. The recorder sits under the tool's name in the folder that
    // the variable names, so MountVolume runs it instead of the built tool.
    MountWithRecordingTool()
        : mTool(mDir.Path() / "tools" / Linux::kDiskImageToolName, mDir.Path() / "calls")
        , mToolsDir(Linux::kToolsDirVariable, (mDir.Path() / "tools").string())
    {
        // The image must be a real file, or MountVolume rejects it before running the tool.
        WriteFile(mImage, "image");
    }

    TempDir mDir;
    RecordingTool mTool;
    ScopedEnv mToolsDir;
    LogCapture mLog;
    fs::path mImage = mDir.Path() / "Product.dmg";
    fs::path mMountPoint = mDir.Path() / "updatemanager";
};

// A directory named like an image and a missing file are both rejected before any command runs,
// while "Mounting installer." is still logged before that check.
TEST_F(MountWithRecordingTool, RefusesWhatIsNotAnImageFileWithoutRunningAnything)
{
    fs::create_directory(mDir.Path() / "folder.dmg");
    for (const fs::path& image : {mDir.Path() / "folder.dmg", mDir.Path() / "missing.dmg"})
    {
        EXPECT_FALSE(Installer::MountVolume(image, mMountPoint));
        EXPECT_TRUE(mLog.HasMessage("install", "error", Quoted(image) + " is not a valid file and cannot be mounted"))
            << mLog.Dump();
    }
    EXPECT_TRUE(mTool.Calls().empty());
    EXPECT_TRUE(mLog.HasMessage("install", "info", "Mounting installer."));
}

// A mount point that already exists is refused before any call, so nothing is ever mounted over an
// existing folder.
TEST_F(MountWithRecordingTool, RefusesAnExistingMountPointWithoutRunningAnything)
{
    fs::create_directory(mMountPoint);
    EXPECT_FALSE(Installer::MountVolume(mImage, mMountPoint));
    EXPECT_TRUE(mLog.HasMessage("install", "error", "The target directory " + Quoted(mMountPoint) + " already exists "))
        << mLog.Dump();
    EXPECT_TRUE(mTool.Calls().empty());
}

// The recorder exits 0 but creates nothing, so MountVolume must also check that the mount point
// exists afterwards. The unquoted command line is logged at debug level before the status.
TEST_F(MountWithRecordingTool, ZeroStatusWithoutAMountPointIsAFailure)
{
    EXPECT_FALSE(Installer::MountVolume(mImage, mMountPoint));
    const std::vector<std::vector<std::string>> expected{
        {"attach", mImage.string(), "-mountpoint", mMountPoint.string()}};
    EXPECT_EQ(mTool.Calls(), expected);
    EXPECT_TRUE(mLog.HasMessage("install", "debug",
                                (mDir.Path() / "tools" / Linux::kDiskImageToolName).string() + " attach " +
                                    mImage.string() + " -mountpoint " + mMountPoint.string()))
        << mLog.Dump();
    EXPECT_TRUE(mLog.HasMessage("install", "debug", "Returned 0"));
    EXPECT_TRUE(mLog.HasMessage("install", "error", "Failed to mount " + Quoted(mMountPoint) + " (returned 0)"))
        << mLog.Dump();
}

TEST_F(MountWithRecordingTool, NonZeroStatusIsAFailureAndIsLogged)
{
    // Exit code 3 appears in the log as the raw wait status 768, which is 3 times 256.
    mTool.SetStatus(3);
    EXPECT_FALSE(Installer::MountVolume(mImage, mMountPoint));
    EXPECT_TRUE(mLog.HasMessage("install", "error", "Failed to mount " + Quoted(mMountPoint) + " (returned 768)"))
        << mLog.Dump();
}

// The recorder leaves the folder in place, so even with status 0 the remaining folder is reported
// as a failed unmount.
TEST_F(MountWithRecordingTool, UnmountReportsAFolderThatRemains)
{
    fs::create_directory(mMountPoint);
    Installer::UnmountVolume(mMountPoint);
    const std::vector<std::vector<std::string>> expected{{"detach", "-f", mMountPoint.string()}};
    EXPECT_EQ(mTool.Calls(), expected);
    EXPECT_TRUE(mLog.HasMessage("install", "error", "Could not unmount " + Quoted(mMountPoint) + " (returned 0)"))
        << mLog.Dump();
}

// Without a mount point folder, no detach is run and the absence is logged as an error.
TEST_F(MountWithRecordingTool, UnmountOfNothingRunsNothing)
{
    Installer::UnmountVolume(mMountPoint);
    EXPECT_TRUE(mTool.Calls().empty());
    EXPECT_TRUE(mLog.HasMessage("install", "error",
                                "Cannot unmount " + Quoted(mMountPoint) + " because the directory does not exist"))
        << mLog.Dump();
}

// The real stand-in, by FUSE when usable and by extraction.
class MountForReal : public ::testing::TestWithParam<bool>
{
protected:
    // A true parameter sets NORVALE_DISKIMAGE_EXTRACT=1 for extraction. False leaves the variable
    // unset and relies on FUSE, so that run is skipped when /dev/fuse is not both readable and
    // writable.
    void SetUp() override
    {
        if (!GetParam() && access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "FUSE is not usable by this user";
        // The variable is held in an optional so it is only set after the FUSE check; a skipped
        // run never changes it.
        mMode.emplace("NORVALE_DISKIMAGE_EXTRACT", GetParam() ? std::optional<std::string>("1") : std::nullopt);
    }

    TempDir mDir;
    // Unsetting the tools variable makes the tool set fall back to the built disk-image tool.
    ScopedEnv mToolsDir{Linux::kToolsDirVariable, std::nullopt};
    std::optional<ScopedEnv> mMode;
    LogCapture mLog;
};

TEST_P(MountForReal, MountsFindsThePackageAndUnmounts)
{
    // Beside Product.pkg the payload holds decoys: a folder, an upper-case extension, a dangling
    // link, a .pkg in a subfolder and a file with a blank in its name.
    const fs::path payload = mDir.Path() / "image";
    fs::create_directories(payload / "Bundle.pkg");
    WriteFile(payload / "Read Me.txt", "x");
    WriteFile(payload / "Other.PKG", "x");
    fs::create_symlink("nowhere.pkg", payload / "dangling.pkg");
    fs::create_directories(payload / "sub");
    WriteFile(payload / "sub" / "Deep.pkg", "x");
    MakeSamplePackage(payload / "Product.pkg");
    const fs::path image = mDir.Path() / "Product 1.0.dmg";
    ASSERT_EQ(RunProgram({"mksquashfs", payload.string(), image.string(), "-noappend", "-no-progress", "-quiet"}), 0);

    // Blanks and quotes in the mount point exercise the quoted detach command.
    const fs::path mountPoint = mDir.Path() / "Volumes" / "update \"manager\" 'x'";
    ASSERT_TRUE(Installer::MountVolume(image, mountPoint)) << mLog.Dump();
    EXPECT_TRUE(mLog.HasMessage("install", "debug", Quoted(mountPoint) + " has been succesfully mounted."))
        << mLog.Dump();

    // None of the decoys may be returned, and the image holds no .dmg, so that search comes back
    // empty.
    EXPECT_EQ(Installer::FindFileWithExtension(mountPoint, "pkg"), mountPoint / "Product.pkg");
    EXPECT_TRUE(Installer::FindFileWithExtension(mountPoint, "dmg").empty());

    // After the detach, the mount point folder must be gone and no mount may remain anywhere under
    // the test folder.
    Installer::UnmountVolume(mountPoint);
    EXPECT_FALSE(fs::exists(mountPoint));
    EXPECT_TRUE(MountPointsUnder(mDir.Path()).empty());
    EXPECT_TRUE(mLog.HasMessage("install", "debug", Quoted(mountPoint) + " unmounted succesfully")) << mLog.Dump();
}

// 4096 bytes of 'x' are not a valid image. The tool exits 1, seen as wait status 256, and no mount
// point folder may be left behind.
TEST_P(MountForReal, ADamagedImageDoesNotMount)
{
    const fs::path image = mDir.Path() / "broken.dmg";
    WriteFile(image, std::string(4096, 'x'));
    const fs::path mountPoint = mDir.Path() / "updatemanager";
    EXPECT_FALSE(Installer::MountVolume(image, mountPoint));
    EXPECT_FALSE(fs::exists(mountPoint));
    EXPECT_TRUE(mLog.HasMessage("install", "error", "Failed to mount " + Quoted(mountPoint) + " (returned 256)"))
        << mLog.Dump();
}

// The name generator labels the runs Fuse and Extracted instead of by index.
INSTANTIATE_TEST_SUITE_P(Modes, MountForReal, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Extracted" : "Fuse"; });

// A missing folder counts as nothing to search: the result is an empty path and nothing is logged
// at all.
TEST(FindFileWithExtension, MissingFolderGivesNothingAndNoLog)
{
    TempDir dir;
    LogCapture log;
    EXPECT_TRUE(Installer::FindFileWithExtension(dir.Path() / "missing", "pkg").empty());
    EXPECT_TRUE(log.Parsed().empty()) << log.Dump();
}

// A plain file in place of the folder makes the search fail. Exactly one error must appear on the
// update_manager channel: the fixed prefix followed by a non-empty reason.
TEST(FindFileWithExtension, ErrorsAreLoggedAndGiveNothing)
{
    TempDir dir;
    WriteFile(dir.Path() / "file", "not a folder");
    LogCapture log;
    EXPECT_TRUE(Installer::FindFileWithExtension(dir.Path() / "file", "pkg").empty());
    const auto bodies = log.Bodies("update_manager", "error");
    ASSERT_EQ(bodies.size(), 1u) << log.Dump();
    const std::string prefix =
        "Error when trying to find file with extension pkg in directory " + Quoted(dir.Path() / "file") + " : ";
    EXPECT_EQ(bodies[0].substr(0, prefix.size()), prefix);
    EXPECT_GT(bodies[0].size(), prefix.size());
}

TEST(HasExtensionPredicate, MatchesRegularFilesByTheTextAfterTheLastDot)
{
    TempDir dir;
    WriteFile(dir.Path() / "a.pkg", "");
    WriteFile(dir.Path() / "a.PKG", "");
    WriteFile(dir.Path() / "a.pkg.zip", "");
    fs::create_directory(dir.Path() / "b.pkg");
    fs::create_symlink(dir.Path() / "a.pkg", dir.Path() / "link.pkg");
    fs::create_symlink(dir.Path() / "none", dir.Path() / "dangling.pkg");

    LogCapture log;
    const HasExtensionPredicate pkg("pkg");
    const std::vector<std::pair<std::string, bool>> cases{
        {"a.pkg", true},  {"a.PKG", false},   {"a.pkg.zip", false},
        {"b.pkg", false}, {"link.pkg", true}, {"dangling.pkg", false},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(pkg(fs::directory_entry(dir.Path() / name)), expected) << name;

    // Regular files are logged at debug level whether or not they match.
    EXPECT_TRUE(log.HasMessage("install", "debug", (dir.Path() / "a.pkg").string() + " has  the extension pkg"))
        << log.Dump();
    EXPECT_TRUE(
        log.HasMessage("install", "debug", (dir.Path() / "a.PKG").string() + " does not have  the extension pkg"));
    // Entries that are not regular files are rejected silently.
    for (const auto& line : log.Parsed())
    {
        EXPECT_EQ(line.body.find("b.pkg"), std::string::npos);
        EXPECT_EQ(line.body.find("dangling.pkg"), std::string::npos);
    }
}
} // namespace
