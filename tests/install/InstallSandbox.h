/*
 * Builds one throwaway install environment per test: a temp folder holding a home with a Downloads
 * folder, a mount base, an install root and a recording opener, with environment variables
 * pointing the platform code at each of them. The variables are set on construction and restored
 * on destruction, and the temp folder, declared first, goes last, so its mounts are detached and
 * its files deleted after everything else.
 */
#pragma once

#include "platform/system/linux/LinuxToolSettings.h"
#include "tests/install/InstallTestSupport.h"

namespace InstallTest {
// A home, a download folder, a mount base, an install root and a recording
// opener, all inside one temp folder, with the real stand-in tools.
class InstallSandbox
{
public:
    // Members are built in declaration order, so mDir already exists when these initializers call
    // Path(), MountBase() and InstallRoot().
    InstallSandbox()
        : mHome("HOME", (mDir.Path() / "home").string())
        , mMountBaseVar(Norvale::Platform::System::Linux::kMountBaseVariable, MountBase().string())
        , mInstallRootVar(Norvale::Platform::System::Linux::kInstallRootVariable, InstallRoot().string())
        , mOpenerVar(Norvale::Platform::System::Linux::kOpenerVariable, (mDir.Path() / "bin" / "opener").string())
        , mToolsVar(Norvale::Platform::System::Linux::kToolsDirVariable, std::nullopt)
        , mOpener(mDir.Path() / "bin" / "opener", mDir.Path() / "opened")
    {
        fs::create_directories(Downloads());
    }

    const fs::path& Root() const { return mDir.Path(); }
    fs::path Downloads() const { return mDir.Path() / "home" / "Downloads"; }
    fs::path MountBase() const { return mDir.Path() / "Volumes" / "updatemanager"; }
    fs::path InstallRoot() const { return mDir.Path() / "target"; }
    const RecordingTool& Opener() const { return mOpener; }
    bool NothingMounted() const { return MountPointsUnder(mDir.Path()).empty(); }

private:
    TempDir mDir;
    ScopedEnv mHome;
    ScopedEnv mMountBaseVar;
    ScopedEnv mInstallRootVar;
    ScopedEnv mOpenerVar;
    ScopedEnv mToolsVar;
    RecordingTool mOpener;
};
} // namespace InstallTest
