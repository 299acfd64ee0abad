// The silent install through the privileged helper: what is sent, how often,
// and which answers count; then the whole run with the real helper tool and
// the stand-in tools.
#include "interprocess/src/IPCCommon.h"
#include "platform/ipc/linux/UnixService.h"
#include "platform/system/SystemCommands.h"
#include "tests/install/InstallSandbox.h"
#include "tools/trust/Signing.h"
#include "updatemanager/src/resources/Installer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <optional>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace InstallTest;
using Norvale::Platform::IPC::Dictionary;
using Norvale::Platform::IPC::ServiceHost;
using Norvale::UpdateManager::Installer;
using Norvale::UpdateManager::kError;
using Norvale::UpdateManager::kInstallComplete;
using Norvale::UpdateManager::kInstallInProgress;
using Clock = std::chrono::steady_clock;

namespace {
// Label of the helper service: it names the socket in the service folder and is passed to the real
// helper.
const std::string kLabel = "com.Norvale.UpdaterHelper";

// The privileged service directory and the helper program, inside a sandbox.
class PrivilegedSandbox : public InstallSandbox
{
public:
    // The base sandbox is built first, so Root() is valid here; mServiceDir, declared first,
    // creates the folder before the variables point at it.
    PrivilegedSandbox()
        : mServiceDir(ServiceDir())
        , mServiceDirVar("UPDATER_IPC_SYSTEM_DIR", ServiceDir().string())
        , mHelperVar("UPDATER_HELPER_PATH", (Root() / "no-helper-here").string())
    {
    }

    fs::path ServiceDir() const { return Root() / "run"; }
    std::string SocketPath() const
    {
        return Norvale::Platform::IPC::SocketPathInDirectory(ServiceDir().string(), kLabel);
    }

private:
    struct MakeDir
    {
        explicit MakeDir(const fs::path& dir)
        {
            fs::create_directories(dir);
            // Leaves the service folder accessible to its owner alone.
            fs::permissions(dir, fs::owner_all);
        }
    } mServiceDir;
    ScopedEnv mServiceDirVar;
    ScopedEnv mHelperVar;
};

// A service in place of the helper: answers each request with the next
// scripted answer, where nullopt drops the connection without an answer.
class ScriptedHelper
{
public:
    ScriptedHelper(const std::string& socketPath, std::vector<std::optional<std::string>> answers)
        : mAnswers(answers.begin(), answers.end())
    {
        ServiceHost::Callbacks callbacks;
        callbacks.request = [this](ServiceHost& host, const ServiceHost::Request& request) {
            std::optional<std::string> answer;
            {
                // The request is logged and the next answer taken under the lock; the reply or
                // disconnect happens after the lock is released.
                std::lock_guard<std::mutex> lock(mMutex);
                mRequests.push_back(request.message);
                if (!mAnswers.empty())
                {
                    answer = mAnswers.front();
                    mAnswers.pop_front();
                }
            }
            // Replies only when an answer remains and the client waits for one; a nullopt answer,
            // a used-up script or a one-way request drops the connection instead.
            if (answer && request.expectsReply)
            {
                Dictionary reply;
                reply.SetData(Norvale::IPC::kPropertyMessage, answer->data(), answer->size());
                host.Reply(request, reply);
            }
            else
            {
                host.Disconnect(request.connection);
            }
        };
        mHost = std::make_unique<ServiceHost>(socketPath, callbacks);
        std::string error;
        // Start's result and error text are kept for the test to assert on, since a constructor
        // cannot return them.
        mStarted = mHost->Start(error);
        mError = error;
    }

    ~ScriptedHelper() { mHost->Stop(); }

    bool Started() const { return mStarted; }
    const std::string& Error() const { return mError; }
    std::vector<Dictionary> Requests() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRequests;
    }

private:
    // Mutable so the const Requests() can lock it.
    mutable std::mutex mMutex;
    std::deque<std::optional<std::string>> mAnswers;
    std::vector<Dictionary> mRequests;
    std::unique_ptr<ServiceHost> mHost;
    bool mStarted = false;
    std::string mError;
};

std::string MessageOf(const Dictionary& request)
{
    std::string text;
    request.GetData(Norvale::IPC::kPropertyMessage, text);
    return text;
}

// A privileged service must run as root: the client checks its peer.
#define REQUIRE_ROOT()                                                                                                 \
    if (::geteuid() != 0)                                                                                              \
    GTEST_SKIP() << "a privileged service can only be played by root"

struct Outcome
{
    bool result;
    long milliseconds;
};

Outcome Execute(const std::string& commandLine)
{
    const auto start = Clock::now();
    // Wall time around the call, used below to check the pauses between tries.
    const bool result = Installer::ExecuteWithPriviledges(commandLine);
    return {result,
            static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count())};
}

TEST(ExecuteWithPriviledges, SendsTheRunRequestAndAcceptsOnlyOk)
{
    REQUIRE_ROOT();
    struct Case
    {
        const char* what;
        std::vector<std::optional<std::string>> answers;
        bool expected;
        std::size_t requests;
    };
    // The "unreachable five times" case scripts six answers but expects five requests: the client
    // gives up after five failed tries and the final "ok" is never used; only the exact text "ok"
    // counts, so the last four cases fail after one request.
    const std::vector<Case> cases{
        {"answered ok", {"ok"}, true, 1},
        {"failing once then ok", {std::nullopt, "ok"}, true, 2},
        {"failing four times then ok", {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "ok"}, true, 5},
        {"unreachable five times",
         {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "ok"},
         false,
         5},
        {"upper case OK", {"OK"}, false, 1},
        {"ok with a line feed", {"ok\n"}, false, 1},
        {"empty answer", {""}, false, 1},
        {"a failure text", {"failed: status 1"}, false, 1},
    };
    const std::string commandLine = "/usr/sbin/installer -verboseR -target / -pkg /Volumes/updatemanager/P.pkg";
    for (const auto& c : cases)
    {
        // A fresh sandbox and helper per case, so requests and leftover answers of one case never
        // reach the next.
        PrivilegedSandbox box;
        ScriptedHelper helper(box.SocketPath(), c.answers);
        ASSERT_TRUE(helper.Started()) << helper.Error();

        const Outcome outcome = Execute(commandLine);

        EXPECT_EQ(outcome.result, c.expected) << c.what;
        const auto requests = helper.Requests();
        ASSERT_EQ(requests.size(), c.requests) << c.what;
        for (const auto& request : requests)
        {
            EXPECT_EQ(MessageOf(request), "run " + commandLine) << c.what;
            std::string source;
            EXPECT_TRUE(request.GetString(Norvale::IPC::kPropertySource, source));
            EXPECT_EQ(source, "updater");
        }
        // Each request is followed by a 100 ms pause, the last one included.
        EXPECT_GE(outcome.milliseconds, 100 * static_cast<long>(c.requests)) << c.what;
    }
}

TEST(ExecuteWithPriviledges, AHelperThatCannotBeStartedIsAFailure)
{
    PrivilegedSandbox box;
    // No service listens in the sandbox's folder and the helper path names a missing file, so the
    // call must fail; this test needs no root.
    const Outcome outcome = Execute("/usr/sbin/installer -verboseR -target / -pkg /x.pkg");
    EXPECT_FALSE(outcome.result);
}

TEST(OpenInstaller, SilentModeSendsTheInstallerCommandForTheTarget)
{
    REQUIRE_ROOT();
    PrivilegedSandbox box;
    ScriptedHelper helper(box.SocketPath(), {"ok", "ok"});
    ASSERT_TRUE(helper.Started()) << helper.Error();
    LogCapture log;

    // The second name holds double quotes and $(...); the expected message below sends it inside
    // single quotes, while the plain name goes unquoted.
    const std::vector<std::string> targets{box.MountBase().string() + "/Product.pkg",
                                           box.MountBase().string() + "/My \"new\" $(Product).pkg"};
    for (const auto& target : targets)
    {
        // Each package and its .sig file hold distinct text, so the descriptors read below can be
        // matched to their target.
        WriteFile(target, "package " + target);
        WriteFile(target + ".sig", "signature " + target);
    }
    for (const auto& target : targets)
        EXPECT_TRUE(Installer::OpenInstaller(target, true)) << target;

    const auto requests = helper.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // The package and its signature travel open beside the request, read with this user's rights.
    for (std::size_t i = 0; i < targets.size(); ++i)
    {
        for (const auto& [key, expected] : {std::make_pair(std::string("package"), "package " + targets[i]),
                                            std::make_pair(std::string("signature"), "signature " + targets[i])})
        {
            int fd = -1;
            ASSERT_TRUE(requests[i].GetFileDescriptor(key, fd)) << key;
            char buffer[512];
            // pread at offset 0 reads from the start whatever the descriptor's position; 512 bytes
            // covers these short texts.
            const ssize_t n = ::pread(fd, buffer, sizeof(buffer), 0);
            EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), expected);
        }
    }
    const std::string installer = (PackageToolsDir() / "norvale-pkginstaller").string() + " -verboseR -target " +
                                  box.InstallRoot().string() + " -pkg ";
    EXPECT_EQ(MessageOf(requests[0]), "run " + installer + targets[0]);
    EXPECT_EQ(MessageOf(requests[1]), "run " + installer + "'" + targets[1] + "'");
    EXPECT_TRUE(log.HasMessage("install", "info", "Open silent installer " + targets[0])) << log.Dump();
    // Silent mode never calls the opener.
    EXPECT_TRUE(box.Opener().Calls().empty());
}

TEST(OpenInstaller, ManualModeIsDoneOnlyWhenTheOpenerSucceeded)
{
    InstallSandbox box;
    const std::string target = (box.Root() / "P.pkg").string();
    // No status file exists yet, so the opener exits 0 and the call counts as done; after
    // SetStatus(1) the same call fails.
    EXPECT_TRUE(Installer::OpenInstaller(target, false));
    box.Opener().SetStatus(1);
    EXPECT_FALSE(Installer::OpenInstaller(target, false));
    EXPECT_EQ(box.Opener().Calls().size(), 2u);
}

// The helper tool built with this tree, in the foreground, stopped at the end.
class HelperProcess
{
public:
    HelperProcess(const fs::path& serviceDir, const fs::path& config)
    {
        int out[2];
        if (::pipe(out) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's stdout becomes the pipe's write end and the child drops the read end, so the
        // parent reads what the helper prints.
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string program = NORVALE_TEST_HELPER;
        const std::string& dir = serviceDir.string();
        const std::string& conf = config.string();
        std::vector<const char*> argv{program.c_str(), "--label",  kLabel.c_str(), "--service-dir",
                                      dir.c_str(),     "--config", conf.c_str(),   nullptr};
        // posix_spawn does not search PATH, so NORVALE_TEST_HELPER must be a path; on failure mPid
        // is -1 and the destructor skips the kill.
        if (posix_spawn(&mPid, program.c_str(), &actions, nullptr, const_cast<char**>(argv.data()), environ) != 0)
            mPid = -1;
        // The parent then closes its write end, so if the helper exits or never started, fgets
        // sees end of file instead of blocking.
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // The helper says "ready" once it listens (or ends, closing the pipe).
        FILE* stream = ::fdopen(out[0], "r");
        char line[64] = {};
        // Ready only when the first line is exactly "ready\n"; any other text or end of file
        // leaves it false.
        mReady = stream && std::fgets(line, sizeof(line), stream) && std::string(line) == "ready\n";
        if (stream)
            std::fclose(stream); // NOLINT(cert-err33-c): a read stream has nothing to flush
    }

    ~HelperProcess()
    {
        if (mPid <= 0)
            return;
        ::kill(mPid, SIGTERM);
        // SIGTERM, then a blocking waitpid that reaps the helper so no zombie remains.
        int status = 0;
        ::waitpid(mPid, &status, 0);
    }

    bool Ready() const { return mReady; }

private:
    pid_t mPid = -1;
    bool mReady = false;
};

class SilentInstallRun : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A skip in SetUp also skips the test body; it comes before any key or helper is made.
        if (::geteuid() != 0)
            GTEST_SKIP() << "the helper's service lives in the privileged domain";
        // The publisher's keys; the images built here are signed with them.
        const fs::path keys = mBox.Root() / "keys";
        fs::create_directories(keys);
        std::string error;
        // A fresh key pair per test: the public key goes to the helper through its config, and
        // NORVALE_SIGNING_KEY points at the private key.
        ASSERT_TRUE(Norvale::Trust::GenerateKeyPair((keys / "publisher.key").string(),
                                                    (keys / "publisher.pub").string(), error))
            << error;
        mSigningKey.emplace("NORVALE_SIGNING_KEY", (keys / "publisher.key").string());
        const fs::path config = mBox.Root() / "helper.conf";
        // One "key = value" line each for the install root, the public key file and the state
        // folder.
        WriteFile(config, "target = " + mBox.InstallRoot().string() +
                              "\npublic-key-file = " + (keys / "publisher.pub").string() +
                              "\nstate-dir = " + (mBox.Root() / "state").string() + "\n");
        // The helper starts only after its config and keys exist; Ready() tells whether it came
        // up.
        mHelper.emplace(mBox.ServiceDir(), config);
        ASSERT_TRUE(mHelper->Ready());
    }

    Installer& Record(const fs::path& file)
    {
        mRecord.SetURLAndFile("http://127.0.0.1/x.dmg", file);
        mRecord.SetSilent(true);
        mRecord.SetStatus(kInstallInProgress);
        return mRecord;
    }

    // Members are destroyed in reverse order: record, log capture and helper first, the sandbox
    // last, so its temp folder is unmounted and deleted after the helper has stopped.
    PrivilegedSandbox mBox;
    std::optional<ScopedEnv> mSigningKey;
    std::optional<HelperProcess> mHelper;
    LogCapture mLog;
    Installer mRecord;
};

TEST_F(SilentInstallRun, InstallsThePackageThroughTheHelper)
{
    // Names with blanks, quotes and shell syntax are quoted for the helper,
    // which runs the installer without a shell: each installs whole.
    const std::vector<std::string> names{"Product.pkg", "Norvale Product's.pkg", "a;b $(reboot) `id` \"c\".pkg"};
    // n makes each version distinct, e.g. the third name installs 3.0.2, so the VERSION check
    // proves each run replaced the previous one.
    int n = 0;
    for (const auto& name : names)
    {
        const std::string version = "3.0." + std::to_string(n);
        const fs::path payload = mBox.Root() / ("payload" + std::to_string(n));
        fs::create_directories(payload / "opt" / "norvale" / "Product");
        WriteFile(payload / "opt" / "norvale" / "Product" / "VERSION", version + "\n");
        const fs::path image = mBox.Downloads() / ("Product_" + version + ".dmg");
        MakeSampleImage(image, name, payload);
        ++n;

        // Run is called on this thread directly, without the install thread.
        Record(image).Run();

        EXPECT_EQ(mRecord.GetStatus(), kInstallComplete) << name << "\n" << mLog.Dump();
        EXPECT_EQ(ReadFile(mBox.InstallRoot() / "opt" / "norvale" / "Product" / "VERSION"), version + "\n") << name;
        // The mount base itself must be gone after the run, not only unmounted.
        EXPECT_FALSE(fs::exists(mBox.MountBase())) << name;
        EXPECT_TRUE(mBox.NothingMounted()) << name;
    }
    EXPECT_TRUE(mBox.Opener().Calls().empty());
}

TEST_F(SilentInstallRun, ADamagedPackageIsAnErrorAndTheImageIsDetached)
{
    const fs::path staging = mBox.Root() / "staging";
    fs::create_directories(staging);
    WriteFile(staging / "Product.pkg", "this is not a package");
    const fs::path image = mBox.Downloads() / "Product.dmg";
    // A squashfs image built by hand whose Product.pkg is plain text, without make-sample-dmg.
    ASSERT_EQ(RunProgram({"mksquashfs", staging.string(), image.string(), "-noappend", "-no-progress", "-quiet"}), 0);

    Record(image).Run();

    EXPECT_EQ(mRecord.GetStatus(), kError);
    EXPECT_TRUE(mLog.HasMessage("install", "error", "Error during install of " + image.string())) << mLog.Dump();
    // Nothing may land in the install root: it is either absent or empty.
    EXPECT_TRUE(!fs::exists(mBox.InstallRoot()) || fs::is_empty(mBox.InstallRoot()));
    EXPECT_FALSE(fs::exists(mBox.MountBase()));
    EXPECT_TRUE(mBox.NothingMounted());
}
} // namespace
