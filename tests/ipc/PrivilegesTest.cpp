// Getting the helper running with administrator rights: directly as root, through pkexec otherwise.

#include <gtest/gtest.h>

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include <fstream>
#include <sstream>

#include "interprocess/src/mac/IPCClient_mac.h"
#include "platform/ipc/linux/UnixService.h"
#include "platform/privileges/Privileges.h"
#include "tests/ipc/IpcTestSupport.h"
#include "tests/support/TempDir.h"
#include "tools/trust/Signing.h"

using Norvale::Platform::Privileges::BlessHelper;
using Norvale::Test::ScopedEnv;
using Norvale::Test::TempDir;
namespace IPC = Norvale::Platform::IPC;
namespace fs = boost::filesystem;

namespace {

const char* const kRight = "com.apple.ServiceManagement.blesshelper";
const char* const kLabel = "com.Norvale.UpdaterHelper";

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Stops a helper that blessing started (it is detached: not our child).
class HelperGuard
{
public:
    explicit HelperGuard(std::string socket) : mSocket(std::move(socket)) {}
    ~HelperGuard()
    {
        IPC::PeerCredentials peer;
        if (IPC::ProbeService(mSocket, false, std::chrono::seconds(2), &peer) && peer.pid > 0)
        {
            ::kill(peer.pid, SIGTERM);
            Norvale::Test::WaitForExit(peer.pid, 10000);
        }
    }

private:
    std::string mSocket;
};

class PrivilegesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(::chmod(mDir.Path().c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(mDomain.c_str(), 0755), 0);
        // A copy made by this process: root's when the tests run as root.
        Norvale::Test::CopyExecutable(UPDATER_HELPER_PATH, mHelper);
        // What a root caller hands its helper: a target, a key (any valid one: nothing is
        // installed here) and a state folder of the test's own.
        std::string error;
        ASSERT_TRUE(Norvale::Trust::GenerateKeyPair(mDir / "publisher.key", mDir / "publisher.pub", error)) << error;
        Norvale::Test::WriteFile(mConfig, "target = " + (mDir / "target") + "\npublic-key-file = " +
                                              (mDir / "publisher.pub") + "\nstate-dir = " + (mDir / "state") + "\n");
    }

    TempDir mDir{"norvale-bless"};
    const std::string mDomain = mDir / "run";
    const std::string mHelper = mDir / "UpdaterHelper";
    const std::string mSocket = mDomain + "/" + kLabel;
    ScopedEnv mSystemDir{"UPDATER_IPC_SYSTEM_DIR", mDomain};
    ScopedEnv mHelperPath{"UPDATER_HELPER_PATH", mHelper};
    const std::string mConfig = mDir / "helper.conf";
    ScopedEnv mHelperConfig{"UPDATER_HELPER_CONFIG", mConfig};
};

// A stand-in pkexec that records its arguments in `record` and exits with `status`.
bool WriteRecordingPkexec(const std::string& pkexec, const std::string& record, int status)
{
    std::ofstream script(pkexec);
    script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << record << "'\nexit " << status << "\n";
    script.close();
    return static_cast<bool>(script) && ::chmod(pkexec.c_str(), 0755) == 0;
}

// Runs BlessHelper in a child that has become uid/gid; returns the child's wait status
// (exit 0: blessed, 1: refused, 3: could not change user).
int BlessInChildAs(uid_t uid, gid_t gid)
{
    pid_t child = ::fork();
    if (child == 0)
    {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            ::_exit(3);
        ::_exit(BlessHelper(kRight, kLabel) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
}

// Runs BlessHelper in a child that has become `nobody`, with a stand-in pkexec that records its
// arguments and exits with `pkexecStatus`. Returns the child's BlessHelper result.
bool BlessAsNobody(const std::string& pkexec, const std::string& record, int pkexecStatus, uid_t uid, gid_t gid)
{
    EXPECT_TRUE(WriteRecordingPkexec(pkexec, record, pkexecStatus));
    ScopedEnv pkexecSetting("UPDATER_PKEXEC", pkexec);
    const int status = BlessInChildAs(uid, gid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << status;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

TEST_F(PrivilegesTest, AsRootTheHelperIsStartedOnceAndThenAnswers)
{
    if (::geteuid() != 0)
    {
        GTEST_SKIP() << "starting the helper directly needs root";
    }
    HelperGuard guard(mSocket);
    ASSERT_TRUE(BlessHelper(kRight, kLabel));
    IPC::PeerCredentials first;
    ASSERT_TRUE(IPC::ProbeService(mSocket, true, std::chrono::seconds(5), &first));
    EXPECT_EQ(first.uid, 0u);

    ASSERT_TRUE(BlessHelper(kRight, kLabel));
    IPC::PeerCredentials second;
    ASSERT_TRUE(IPC::ProbeService(mSocket, true, std::chrono::seconds(5), &second));
    EXPECT_EQ(second.pid, first.pid) << "a helper that answers is not started again";

    Norvale::IPC::IPCClient client("updater", "UpdaterHelper", 0, true);
    std::string reply;
    ASSERT_FALSE(static_cast<bool>(
        client.SyncSendWithReply("run /bin/sh -target " + (mDir / "target") + " -pkg /etc/passwd", reply)));
    EXPECT_EQ(reply, "refused: program not allowed");
}

TEST_F(PrivilegesTest, AHelperFileOthersCouldChangeIsNeverStarted)
{
    ASSERT_EQ(::chmod(mHelper.c_str(), 0777), 0);
    EXPECT_FALSE(BlessHelper(kRight, kLabel));
    EXPECT_FALSE(fs::exists(mSocket));
    // A sound file in a folder where others may swap it.
    ASSERT_EQ(::chmod(mHelper.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(mDir.Path().c_str(), 0777), 0);
    EXPECT_FALSE(BlessHelper(kRight, kLabel));
    EXPECT_FALSE(fs::exists(mSocket));
    ASSERT_EQ(::chmod(mDir.Path().c_str(), 0755), 0);
    ScopedEnv missing("UPDATER_HELPER_PATH", mDir / "missing");
    EXPECT_FALSE(BlessHelper(kRight, kLabel));
}

TEST_F(PrivilegesTest, WithoutRootPkexecIsAskedAndItsRefusalIsAFailure)
{
    uid_t uid;
    gid_t gid;
    if (::geteuid() != 0)
    {
        // The helper copy is this user's, so root must never run it: pkexec is not even asked.
        const std::string pkexec = mDir / "pkexec";
        const std::string record = mDir / "args";
        ASSERT_TRUE(WriteRecordingPkexec(pkexec, record, 0));
        ScopedEnv pkexecSetting("UPDATER_PKEXEC", pkexec);
        EXPECT_FALSE(BlessHelper(kRight, kLabel));
        EXPECT_FALSE(fs::exists(record));
        return;
    }
    if (!Norvale::Test::NobodyIds(uid, gid))
    {
        GTEST_SKIP() << "no user 'nobody'";
    }
    const std::string records = mDir / "records";
    ASSERT_EQ(::mkdir(records.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(records.c_str(), 0777), 0);
    const std::string pkexec = mDir / "pkexec";
    const std::string record = records + "/args";
    // Nothing of this user's settings (service folder, configuration) goes through pkexec.
    const std::string expected = mHelper + "\n--daemon\n";

    // 126: the user dismissed the dialog.
    EXPECT_FALSE(BlessAsNobody(pkexec, record, 126, uid, gid));
    EXPECT_EQ(ReadAll(record), expected);
    // 0 but no helper of root answers afterwards: still a failure.
    fs::remove(record);
    EXPECT_FALSE(BlessAsNobody(pkexec, record, 0, uid, gid));
    EXPECT_EQ(ReadAll(record), expected);
    // No pkexec at all.
    fs::remove(record);
    fs::remove(pkexec);
    {
        ScopedEnv none("UPDATER_PKEXEC", mDir / "no-pkexec");
        const int status = BlessInChildAs(uid, gid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    }
    EXPECT_FALSE(fs::exists(mSocket));
}
