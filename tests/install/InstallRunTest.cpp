// One install run end to end with the stand-in tools: the image is mounted
// under the mount base, its package handed on, and the image detached.
#include "tests/install/InstallSandbox.h"
#include "updatemanager/src/resources/Installer.h"

#include <gtest/gtest.h>

using namespace InstallTest;
using Norvale::UpdateManager::Installer;
using Norvale::UpdateManager::kError;
using Norvale::UpdateManager::kInstallComplete;
using Norvale::UpdateManager::kInstallInProgress;
using Norvale::UpdateManager::kUpdateNeeded;

namespace {
// Each test drives one Installer record through a sandbox that supplies the downloads folder, the
// mount base and a recording opener; the captured log backs the assertions.
class ManualInstallRun : public ::testing::Test
{
protected:
    // A record in the state the update manager leaves it before queuing it.
    Installer& Record(const fs::path& file)
    {
        // The URL only has to end in the file's name; the record points at the given local file.
        mRecord.SetURLAndFile("http://127.0.0.1/" + file.filename().string(), file);
        mRecord.SetSilent(false);
        mRecord.SetStatus(kInstallInProgress);
        // The same member is returned every time, so calling Record again resets it for another
        // run.
        return mRecord;
    }

    using Calls = std::vector<std::vector<std::string>>;

    InstallSandbox mBox;
    LogCapture mLog;
    Installer mRecord;
};

TEST_F(ManualInstallRun, OpensThePackageOnTheMountedImageAndDetachesIt)
{
    const fs::path image = mBox.Downloads() / "Product_2.0.dmg";
    MakeSampleImage(image, "Product.pkg");

    Record(image).Run();

    // A finished run ends with status complete and progress at -1.0.
    EXPECT_EQ(mRecord.GetStatus(), kInstallComplete) << mLog.Dump();
    EXPECT_EQ(mRecord.GetProgress(), -1.0);
    const fs::path package = mBox.MountBase() / "Product.pkg";
    EXPECT_EQ(mBox.Opener().Calls(), (Calls{{package.string()}}));
    // LastArgumentExisted(0) shows the package was present while the opener ran, which holds only
    // if the detach comes after the opener returns.
    EXPECT_TRUE(mBox.Opener().LastArgumentExisted(0)) << "the package was not there while it was open";
    EXPECT_FALSE(fs::exists(mBox.MountBase()));
    EXPECT_TRUE(mBox.NothingMounted());
    EXPECT_TRUE(fs::exists(image)) << "an install run leaves the download in place";
    EXPECT_TRUE(mLog.HasMessage("install", "info", "Run " + image.string())) << mLog.Dump();
    EXPECT_TRUE(mLog.HasMessage("install", "info", "Open installer " + package.string())) << mLog.Dump();
}

TEST_F(ManualInstallRun, MountsBesideATakenBaseAndDetachesOnlyItsOwn)
{
    const fs::path image = mBox.Downloads() / "Product.dmg";
    MakeSampleImage(image, "Product.pkg");
    // A folder at the base name holding a file makes the free-name search pick base-1.
    fs::create_directories(mBox.MountBase());
    WriteFile(mBox.MountBase() / "someone else's", "");

    Record(image).Run();

    EXPECT_EQ(mRecord.GetStatus(), kInstallComplete) << mLog.Dump();
    const fs::path mountPoint = mBox.MountBase().string() + "-1";
    EXPECT_EQ(mBox.Opener().Calls(), (Calls{{(mountPoint / "Product.pkg").string()}}));
    EXPECT_TRUE(mBox.Opener().LastArgumentExisted(0));
    EXPECT_FALSE(fs::exists(mountPoint));
    // Only the mount point this run made is detached and removed; the taken folder and its file
    // stay.
    EXPECT_TRUE(fs::exists(mBox.MountBase() / "someone else's"));
    EXPECT_TRUE(mBox.NothingMounted());
}

TEST_F(ManualInstallRun, AnImageWithoutAPackageIsAnErrorAndIsStillDetached)
{
    const fs::path image = mBox.Downloads() / "Empty.dmg";
    MakeSampleImage(image, "");

    Record(image).Run();

    // Finding no package is an error, yet the detach still runs.
    EXPECT_EQ(mRecord.GetStatus(), kError);
    EXPECT_TRUE(mBox.Opener().Calls().empty());
    EXPECT_TRUE(mLog.HasMessage("install", "error", "Error during install of " + image.string())) << mLog.Dump();
    EXPECT_FALSE(fs::exists(mBox.MountBase()));
    EXPECT_TRUE(mBox.NothingMounted());
}

TEST_F(ManualInstallRun, AMissingFileNeedsTheUpdateAgainAndMountsNothing)
{
    const fs::path image = mBox.Downloads() / "Gone.dmg";

    Record(image).Run();

    // A missing download asks for the update again, and nothing is created, not even the folder
    // above the mount base.
    EXPECT_EQ(mRecord.GetStatus(), kUpdateNeeded);
    EXPECT_TRUE(mLog.HasMessage("install", "error", Quoted(image) + " does not exist")) << mLog.Dump();
    EXPECT_TRUE(mBox.Opener().Calls().empty());
    EXPECT_FALSE(fs::exists(mBox.MountBase().parent_path()));
}

// The user's cancel cannot be seen, but an opener that could not open is.
TEST_F(ManualInstallRun, AFailedOpenIsAnErrorNotACompletedInstall)
{
    const fs::path image = mBox.Downloads() / "Product.dmg";
    MakeSampleImage(image, "Product.pkg");
    // The opener exits with 4, which the run must report as an error, not as a finished install.
    mBox.Opener().SetStatus(4);

    Record(image).Run();

    EXPECT_EQ(mRecord.GetStatus(), kError);
    EXPECT_EQ(mBox.Opener().Calls().size(), 1u);
    EXPECT_TRUE(mLog.HasMessage("install", "error", "Error during install of " + image.string())) << mLog.Dump();
    EXPECT_FALSE(fs::exists(mBox.MountBase()));
    EXPECT_TRUE(mBox.NothingMounted());
}

TEST_F(ManualInstallRun, AnImageThatDoesNotMountIsOpenedItself)
{
    const fs::path image = mBox.Downloads() / "Damaged.dmg";
    // 8192 bytes of 'z' do not mount, so the image file itself goes to the opener and the run
    // still completes.
    WriteFile(image, std::string(8192, 'z'));

    Record(image).Run();

    EXPECT_EQ(mRecord.GetStatus(), kInstallComplete) << mLog.Dump();
    EXPECT_EQ(mBox.Opener().Calls(), (Calls{{image.string()}}));
    EXPECT_TRUE(mLog.HasMessage("install", "info",
                                Quoted(mBox.MountBase()) +
                                    " has not been mounted. Opening the dmg so that the user can install anyway."))
        << mLog.Dump();
    EXPECT_FALSE(fs::exists(mBox.MountBase()));
}

TEST_F(ManualInstallRun, OnlyALowerCaseDmgIsMounted)
{
    // The same content under an upper-case .DMG name or a .pkg name goes straight to the opener
    // without mounting; Record resets the record before each run.
    for (const char* name : {"Product.DMG", "Product.pkg"})
    {
        const fs::path file = mBox.Downloads() / name;
        MakeSampleImage(file, "Inner.pkg");
        Record(file).Run();
        EXPECT_EQ(mRecord.GetStatus(), kInstallComplete) << name;
    }
    EXPECT_EQ(mBox.Opener().Calls(),
              (Calls{{(mBox.Downloads() / "Product.DMG").string()}, {(mBox.Downloads() / "Product.pkg").string()}}));
    EXPECT_FALSE(mLog.HasMessage("install", "info", "Mounting installer."));
}

// A file-system error must still end the run, so the user is offered the
// manual install instead of waiting for ever.
TEST_F(ManualInstallRun, AFileSystemErrorEndsInError)
{
    // A symlink to itself above the mount base makes the free-name search throw. The run catches
    // this, logs one error and ends in kError, with nothing opened or mounted.
    const fs::path loop = mBox.Root() / "loop";
    fs::create_symlink(loop, loop);
    ScopedEnv base(Norvale::Platform::System::Linux::kMountBaseVariable, (loop / "updatemanager").string());
    const fs::path image = mBox.Downloads() / "Product.dmg";
    MakeSampleImage(image, "Product.pkg");

    Record(image).Run();

    EXPECT_EQ(mRecord.GetStatus(), kError);
    const auto errors = mLog.Bodies("install", "error");
    ASSERT_EQ(errors.size(), 1u) << mLog.Dump();
    EXPECT_EQ(errors[0].rfind("Failed to run installer: ", 0), 0u) << errors[0];
    EXPECT_TRUE(mBox.Opener().Calls().empty());
    EXPECT_TRUE(mBox.NothingMounted());
}

// An error after the package was opened only concerns the detach: the
// install itself stays complete.
TEST_F(ManualInstallRun, AFileSystemErrorAfterTheOpenKeepsTheOutcome)
{
    // The opener script renames the mount's parent folder and puts a self-referencing symlink at
    // its old name, so the steps after the open hit a loop error.
    ScopedEnv extract("NORVALE_DISKIMAGE_EXTRACT", std::string("1"));
    const fs::path volumes = mBox.MountBase().parent_path();
    const fs::path opener = mBox.Root() / "bin" / "loop-opener";
    // Moves the mounted image away and leaves a symlink loop in its place.
    WriteFile(opener, "#!/bin/sh\nmv '" + volumes.string() + "' '" + volumes.string() + ".away' && ln -s '" +
                          volumes.string() + "' '" + volumes.string() + "'\n");
    // owner_all makes the script executable, so it can be run as the opener.
    fs::permissions(opener, fs::owner_all);
    ScopedEnv openerVar(Norvale::Platform::System::Linux::kOpenerVariable, opener.string());
    const fs::path image = mBox.Downloads() / "Product.dmg";
    MakeSampleImage(image, "Product.pkg");

    Record(image).Run();

    // The run stays complete, and the loop error is the only error logged.
    EXPECT_EQ(mRecord.GetStatus(), kInstallComplete) << mLog.Dump();
    const auto errors = mLog.Bodies("install", "error");
    ASSERT_EQ(errors.size(), 1u) << mLog.Dump();
    EXPECT_EQ(errors[0].rfind("Failed to run installer: ", 0), 0u) << errors[0];
}

// Names inside the image come from the server: they reach the opener whole
// and nothing in them runs.
TEST_F(ManualInstallRun, HostilePackageNamesRunNothing)
{
    // A name cannot hold "/", so the canary is created relative to the
    // current folder, which is the sandbox for this test.
    const fs::path previous = fs::current_path();
    // The previous current folder is saved first and restored after the loop, so later tests run
    // in their usual folder.
    fs::current_path(mBox.Root());
    const fs::path canary = mBox.Root() / "canary";
    const std::vector<std::string> names{
        "My Product.pkg",         "it's.pkg",           "a;touch canary;.pkg",
        "$(touch canary).pkg",    "`touch canary`.pkg", "\"; touch canary; \".pkg",
        "'; touch canary; '.pkg",
    };
    Calls expected;
    int n = 0;
    for (const auto& name : names)
    {
        // Each run gets its own numbered image file. The mount point is the base every time,
        // because the previous run detached it.
        const fs::path image = mBox.Downloads() / ("Product " + std::to_string(n++) + ".dmg");
        MakeSampleImage(image, name);
        Record(image).Run();
        EXPECT_EQ(mRecord.GetStatus(), kInstallComplete) << name << "\n" << mLog.Dump();
        // The opener must receive the mounted path with the name whole, as one argument.
        expected.push_back({(mBox.MountBase() / name).string()});
    }
    fs::current_path(previous);
    EXPECT_EQ(mBox.Opener().Calls(), expected);
    // If any name had run through a shell, touch would have created the canary in the sandbox.
    EXPECT_FALSE(fs::exists(canary));
    EXPECT_TRUE(mBox.NothingMounted());
}
} // namespace
