// The Linux stand-ins for the disk-image tool and the package installer, run
// as the installer runs them.
#include "tests/install/InstallTestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace InstallTest;

namespace {
std::string DiskImageTool()
{
    return (DiskImageToolsDir() / "norvale-diskimage").string();
}

std::string PackageInstaller()
{
    return (PackageToolsDir() / "norvale-pkginstaller").string();
}

// Attach by FUSE (when this process may use it) and by extraction.
class DiskImageToolModes : public ::testing::TestWithParam<bool>
{
protected:
    // The parameter picks the mode. False attaches through FUSE, and that case is skipped when
    // this process cannot both read and write /dev/fuse. True sets NORVALE_DISKIMAGE_EXTRACT to
    // "1", so the tool extracts the image instead of mounting it.
    void SetUp() override
    {
        const bool extract = GetParam();
        if (!extract && access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "FUSE is not usable by this user";
        // The ScopedEnv is kept in the fixture so the setting lasts for the whole test. The FUSE
        // case passes nullopt rather than "1".
        mMode.emplace("NORVALE_DISKIMAGE_EXTRACT", extract ? std::optional<std::string>("1") : std::nullopt);
    }

    // Each test gets its own temporary folder to hold images and mount points, so leftovers can be
    // checked by looking below it.
    TempDir mDir;
    std::optional<ScopedEnv> mMode;
};

TEST_P(DiskImageToolModes, AttachesAtANewFolderAndDetachesIt)
{
    const fs::path image = mDir.Path() / "Sample Product.dmg";
    MakeSampleImage(image, "Sample Product.pkg");
    // The name has a space and an apostrophe, and its parent "Volumes" does not exist yet. The
    // tool must create both folders and keep the name exactly as given.
    const fs::path mountPoint = mDir.Path() / "Volumes" / "update manager's";

    ASSERT_EQ(RunProgram({DiskImageTool(), "attach", image.string(), "-mountpoint", mountPoint.string()}), 0);
    EXPECT_TRUE(fs::is_regular_file(mountPoint / "Sample Product.pkg"));
    // Only a FUSE attach makes a real mount point. In extract mode the files sit in an ordinary
    // folder, so IsMountPoint must be false exactly when the parameter is true.
    EXPECT_EQ(IsMountPoint(mountPoint), !GetParam());

    EXPECT_EQ(RunProgram({DiskImageTool(), "detach", "-f", mountPoint.string()}), 0);
    // Detach must remove the folder attach created, leave no mount anywhere under the temp folder,
    // and leave "Volumes" empty.
    EXPECT_FALSE(fs::exists(mountPoint));
    EXPECT_TRUE(MountPointsUnder(mDir.Path()).empty());
    EXPECT_TRUE(fs::is_empty(mDir.Path() / "Volumes"));
}

TEST_P(DiskImageToolModes, RefusesADamagedImageAndLeavesNoFolder)
{
    const fs::path image = mDir.Path() / "broken.dmg";
    MakeSampleImage(image, "P.pkg");
    // Cutting the image down to 100 bytes damages it. Attach must then fail without leaving the
    // mount-point folder behind.
    fs::resize_file(image, 100);
    const fs::path mountPoint = mDir.Path() / "mnt";

    EXPECT_NE(RunProgram({DiskImageTool(), "attach", image.string(), "-mountpoint", mountPoint.string()}), 0);
    EXPECT_FALSE(fs::exists(mountPoint));
}

// The name generator labels the two instances "Fuse" and "Extracted" in test output.
INSTANTIATE_TEST_SUITE_P(Modes, DiskImageToolModes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Extracted" : "Fuse"; });

TEST(DiskImageToolTest, DetachRefusesAFolderItDidNotAttach)
{
    TempDir dir;
    const fs::path folder = dir.Path() / "precious";
    fs::create_directories(folder);
    WriteFile(folder / "keep", "x");

    // Given a folder it never attached, detach -f must fail and keep the folder's file.
    EXPECT_NE(RunProgram({DiskImageTool(), "detach", "-f", folder.string()}), 0);
    EXPECT_TRUE(fs::exists(folder / "keep"));
}

TEST(DiskImageToolTest, AttachRefusesAFolderThatHoldsFiles)
{
    TempDir dir;
    const fs::path image = dir.Path() / "P.dmg";
    MakeSampleImage(image, "P.pkg");
    const fs::path folder = dir.Path() / "busy";
    fs::create_directories(folder);
    WriteFile(folder / "keep", "x");

    // An attach onto a folder that already holds a file must fail, keep that file and mount
    // nothing under the temp folder.
    EXPECT_NE(RunProgram({DiskImageTool(), "attach", image.string(), "-mountpoint", folder.string()}), 0);
    EXPECT_TRUE(fs::exists(folder / "keep"));
    EXPECT_TRUE(MountPointsUnder(dir.Path()).empty());
}

class PackageInstallerTest : public ::testing::Test
{
protected:
    // The target root is not created beforehand. RootIsEmpty counts a missing root as empty, so
    // the damaged-package checks hold whether or not the installer made the folder.
    fs::path Root() const { return mDir.Path() / "target root"; }
    bool RootIsEmpty() const { return !fs::exists(Root()) || fs::is_empty(Root()); }

    TempDir mDir;
};

TEST_F(PackageInstallerTest, InstallsThePayloadBelowTheTarget)
{
    const fs::path payload = mDir.Path() / "payload";
    fs::create_directories(payload / "opt" / "product" / "bin");
    WriteFile(payload / "opt" / "product" / "bin" / "tool", "#!/bin/sh\n");
    WriteFile(payload / "opt" / "product" / "VERSION", "2.1.0\n");
    const fs::path package = mDir.Path() / "Product 2.1.pkg";
    MakeSamplePackage(package, payload);

    // The payload's relative paths are kept below the target; for example,
    // payload/opt/product/VERSION ends up at <root>/opt/product/VERSION with the same text.
    ASSERT_EQ(RunProgram({PackageInstaller(), "-verboseR", "-target", Root().string(), "-pkg", package.string()}), 0);
    EXPECT_EQ(ReadFile(Root() / "opt" / "product" / "VERSION"), "2.1.0\n");
    EXPECT_TRUE(fs::is_regular_file(Root() / "opt" / "product" / "bin" / "tool"));
}

TEST_F(PackageInstallerTest, DamagedPackagesInstallNothing)
{
    const fs::path good = mDir.Path() / "good.pkg";
    MakeSamplePackage(good);
    const std::string bytes = ReadFile(good);
    ASSERT_GT(bytes.size(), 40u);

    std::string flipped = bytes;
    // XOR with a nonzero mask always changes the byte, so flipped differs from the good package in
    // exactly its middle byte.
    flipped[bytes.size() / 2] = static_cast<char>(flipped[bytes.size() / 2] ^ 0x5a);
    const std::vector<std::pair<std::string, std::string>> damaged{
        {"truncated.pkg", bytes.substr(0, bytes.size() / 2)},
        {"flipped.pkg", flipped},
        {"empty.pkg", std::string()},
        {"text.pkg", "not a package\n"},
    };
    // All four damaged packages install into the same root. Each one must fail and leave the root
    // empty, so a partial install by one case would also fail every later check.
    for (const auto& [name, content] : damaged)
    {
        const fs::path package = mDir.Path() / name;
        WriteFile(package, content);
        EXPECT_NE(RunProgram({PackageInstaller(), "-verboseR", "-target", Root().string(), "-pkg", package.string()}),
                  0)
            << name;
        EXPECT_TRUE(RootIsEmpty()) << name;
    }
    // A package path that does not exist must also give a nonzero status.
    EXPECT_NE(
        RunProgram({PackageInstaller(), "-target", Root().string(), "-pkg", (mDir.Path() / "missing.pkg").string()}),
        0);
}

// Hostile packages, member by member: tests/trust/PackageInstallerTest.cpp.
} // namespace
