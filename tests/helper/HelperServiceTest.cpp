// The real helper program serving real clients: what it installs, what it refuses (the target left
// exactly as it was), and how it serves several clients at once.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include <atomic>
#include <cstdio>
#include <future>
#include <map>
#include <thread>
#include <sstream>

#include "interprocess/src/mac/IPCClient_mac.h"
#include "platform/ipc/linux/UnixService.h"
#include "tests/helper/HelperTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"
#include "tests/trust/PackageBuilder.h"
#include "tools/trust/Manifest.h"
#include "tools/trust/ProductFolder.h"
#include "tools/trust/Signing.h"

using Norvale::IPC::IPCClient;
using Norvale::Test::PackageMember;
using Norvale::Test::ReadFile;
using Norvale::Test::ScopedEnv;
using Norvale::Test::SignWith;
using Norvale::Test::TempDir;
using Norvale::Test::WriteFile;
namespace fs = boost::filesystem;
namespace Trust = Norvale::Trust;

namespace {

const char* const kLabel = "com.Norvale.UpdaterHelper";

// Every entry under `root` with its type, mode, size and content or link target: two listings are
// equal only when nothing was added, removed or changed.
std::string Listing(const fs::path& root)
{
    std::map<std::string, std::string> entries;
    if (fs::exists(root))
    {
        for (fs::recursive_directory_iterator it(root), end; it != end; ++it)
        {
            struct stat info
            {};
            ::lstat(it->path().c_str(), &info);
            std::ostringstream line;
            line << std::oct << info.st_mode << std::dec << " uid " << info.st_uid;
            if (S_ISLNK(info.st_mode))
            {
                line << " -> " << fs::read_symlink(it->path()).string();
                it.no_push();
            }
            else if (S_ISREG(info.st_mode))
            {
                line << " " << info.st_size << " " << Norvale::Test::Md5Hex(ReadFile(it->path()));
            }
            entries[fs::relative(it->path(), root).string()] = line.str();
        }
    }
    std::string text;
    for (const auto& entry : entries)
        text += entry.first + ": " + entry.second + "\n";
    return text;
}

class HelperService : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(::chmod(mDir.Path().c_str(), 0755), 0);
        std::string error;
        ASSERT_TRUE(Trust::GenerateKeyPair(mDir / "publisher.key", mDir / "publisher.pub", error)) << error;
        ASSERT_TRUE(Trust::GenerateKeyPair(mDir / "stranger.key", mDir / "stranger.pub", error)) << error;
        fs::create_directories(Target() / "opt" / "norvale");
        WriteFile(Target() / "opt" / "norvale" / "README", "installed before\n");
        fs::create_directories(Outside());
        fs::create_directories(mDir.Path() / "run");
        fs::create_directories(mDir.Path() / "packages");
        WriteFile(mDir / "helper.conf", "target = " + Target().string() + "\npublic-key-file = " +
                                            (mDir / "publisher.pub") + "\nstate-dir = " + (mDir / "state") + "\n");
        StartHelper();
    }

    void StartHelper(const std::vector<std::string>& extra = {})
    {
        std::string why;
        mHelper = Norvale::Test::StartHelperOn(UPDATER_HELPER_PATH, mDir.Path(), extra, why);
        ASSERT_TRUE(mHelper) << why;
    }

    fs::path Target() const { return mDir.Path() / "target"; }
    fs::path Outside() const { return mDir.Path() / "outside"; }
    std::string Installer() const
    {
        return mInstaller.empty() ? fs::canonical(NORVALE_PKGINSTALLER_TOOL).string() : mInstaller;
    }

    fs::path Package(const std::string& name, const std::vector<PackageMember>& members)
    {
        fs::path file = mDir.Path() / "packages" / name;
        Norvale::Test::WritePackage(file, members);
        return file;
    }

    std::string Request(const fs::path& package, const std::string& target = "") const
    {
        return "run " + Installer() + " -verboseR -target " + (target.empty() ? Target().string() : target) + " -pkg " +
               package.string();
    }

    // Asks as this process; the package is handed over open unless `byPath`.
    std::string Ask(const std::string& request, const fs::path& package, bool byPath = false)
    {
        IPCClient client("updater", "UpdaterHelper", 0, ::geteuid() == 0);
        std::vector<IPCClient::Attachment> attachments;
        const int packageFd = byPath ? -1 : ::open(package.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        const int signatureFd = byPath ? -1 : ::open((package.string() + ".sig").c_str(), O_RDONLY | O_CLOEXEC);
        if (!byPath && packageFd >= 0)
            attachments.emplace_back("package", packageFd);
        if (!byPath && signatureFd >= 0)
            attachments.emplace_back("signature", signatureFd);
        std::string reply;
        client.SyncSendWithReply(request, attachments, reply);
        if (packageFd >= 0)
            ::close(packageFd);
        if (signatureFd >= 0)
            ::close(signatureFd);
        return reply;
    }

    std::string HelperLog() const { return ReadFile(mDir / "helper.log"); }

    TempDir mDir{"norvale-helper-service"};
    ScopedEnv mSystemDir{"UPDATER_IPC_SYSTEM_DIR", mDir / "run"};
    ScopedEnv mUserDir{"UPDATER_IPC_USER_DIR", mDir / "run"};
    std::unique_ptr<Norvale::Test::ChildProcess> mHelper;
    std::string mInstaller;
};

TEST_F(HelperService, InstallsAPublisherSignedPackageHandedOverOrNamed)
{
    for (const bool byPath : {false, true})
    {
        const std::string version = byPath ? "2.0.1" : "2.0.0";
        const fs::path package = Package("good-" + version + ".pkg",
                                         {PackageMember::Manifest("SAMPLE", version), PackageMember::Directory("opt"),
                                          PackageMember::File("opt/norvale/VERSION", version + "\n"),
                                          PackageMember::File("opt/norvale/bin/tool", "#!/bin/sh\n", 0755)});
        SignWith(mDir / "publisher.key", package);
        EXPECT_EQ(Ask(Request(package), package, byPath), "ok") << HelperLog();
        EXPECT_EQ(ReadFile(Target() / "opt/norvale/VERSION"), version + "\n");
        // The product is its folder: what the new version does not ship leaves with the old one.
        EXPECT_FALSE(fs::exists(Target() / "opt/norvale/README"));
        EXPECT_NE(ReadFile(Target() / "opt" / Trust::kRecordName).find("\"version\": \"" + version + "\""),
                  std::string::npos);
        EXPECT_FALSE(fs::exists(Target() / Trust::kManifestName)) << "the manifest is never installed";
        struct stat info
        {};
        ASSERT_EQ(::stat((Target() / "opt/norvale/bin/tool").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0755u);
    }
    EXPECT_TRUE(fs::is_empty(mDir.Path() / "state" / "staging")) << "each request's staging folder is removed";
    EXPECT_NE(HelperLog().find("request from uid " + std::to_string(::geteuid())), std::string::npos) << HelperLog();
}

TEST_F(HelperService, RefusesEveryHostilePackageAndLeavesTheTargetAsItWas)
{
    // One good install first, so that an older version has something to be older than.
    const fs::path installed = Package("installed.pkg", {PackageMember::Manifest("SAMPLE", "3.0.0"),
                                                         PackageMember::File("opt/norvale/VERSION", "3.0.0\n")});
    SignWith(mDir / "publisher.key", installed);
    ASSERT_EQ(Ask(Request(installed), installed), "ok") << HelperLog();
    // The folder it replaced is removed after the answer.
    ASSERT_TRUE(Norvale::Test::WaitFor(
        [this] {
            for (fs::directory_iterator it(Target()), end; it != end; ++it)
                if (it->path().filename().string().find(Trust::kStagingPrefix) != std::string::npos)
                    return false;
            return true;
        },
        std::chrono::seconds(60)));
    ASSERT_EQ(::symlink(Outside().c_str(), (Target() / "escape").c_str()), 0);

    enum class Signature
    {
        kPublisher,
        kStranger,
        kNone,
        kDamaged
    };
    struct Case
    {
        const char* what;
        std::vector<PackageMember> members;
        const char* answer; // how the answer starts: who refused, and why
        Signature signature;
        std::string target; // "" : the configured one
        bool truncate;      // cut the package before signing it
    };
    const auto signedCase = [](const char* what, std::vector<PackageMember> members, const char* answer) {
        return Case{what, std::move(members), answer, Signature::kPublisher, "", false};
    };
    const char* const installer = "failed: exit status 1";
    const auto manifest = PackageMember::Manifest("SAMPLE", "3.1.0");
    const auto file = PackageMember::File("opt/norvale/VERSION", "3.1.0\n");
    // A delta that only removes a file; its trees are not those of any folder here.
    const auto delta = [](const std::string& from) {
        return PackageMember::File(Trust::kManifestName,
                                   R"({"sku": "SAMPLE", "version": "3.1.0", "folder": "opt", "base": {"version": ")" +
                                       from + R"(", "tree": ")" + std::string(64, 'a') + R"("}, "tree": ")" +
                                       std::string(64, 'b') + R"(", "members": [], "removed": ["norvale/VERSION"]})");
    };
    const std::vector<Case> cases = {
        signedCase("a delta from a version the folder does not hold", {delta("2.0.0"), PackageMember::Directory("opt")},
                   "refused: base differs"),
        signedCase("a delta from the installed version but other files",
                   {delta("3.0.0"), PackageMember::Directory("opt")}, installer),
        signedCase("a symlink member", {manifest, file, PackageMember::Symlink("opt/norvale/link", "/etc")}, installer),
        signedCase("a symlink then a file through it",
                   {manifest, PackageMember::Symlink("opt/link", Outside().string()),
                    PackageMember::File("opt/link/evil", "x")},
                   installer),
        signedCase("a symlink in the target on the way to the folder",
                   {PackageMember::Manifest("ESCAPE", "1.0", "escape/p"), PackageMember::File("escape/p/evil", "x")},
                   "refused: cannot open escape"),
        signedCase("a member outside the product folder", {manifest, file, PackageMember::File("etc/evil", "x")},
                   installer),
        signedCase("a payload without a folder",
                   {PackageMember::File(Trust::kManifestName, "{\"sku\": \"SAMPLE\", \"version\": \"3.1.0\"}"),
                    PackageMember::File("VERSION", "3.1.0\n")},
                   "refused: manifest: the manifest names no product folder"),
        signedCase("another product's folder",
                   {PackageMember::Manifest("OTHER", "9.0", "opt"), PackageMember::File("opt/norvale/VERSION", "x")},
                   "refused: opt overlaps opt, the folder of SAMPLE"),
        signedCase("a folder inside another product's",
                   {PackageMember::Manifest("OTHER", "9.0", "opt/other"), PackageMember::File("opt/other/x", "x")},
                   "refused: opt/other overlaps opt, the folder of SAMPLE"),
        signedCase("an absolute name", {manifest, file, PackageMember::File((Outside() / "evil").string(), "x")},
                   installer),
        signedCase("a name climbing out with ..", {manifest, file, PackageMember::File("opt/../../outside/evil", "x")},
                   installer),
        signedCase("a setuid file", {manifest, PackageMember::File("opt/norvale/suid", "x", 04755)}, installer),
        signedCase("a setgid file", {manifest, PackageMember::File("opt/norvale/sgid", "x", 02755)}, installer),
        signedCase("a device node",
                   {manifest, file, PackageMember::Special("opt/norvale/dev", PackageMember::Kind::CharDevice)},
                   installer),
        signedCase("a fifo", {manifest, file, PackageMember::Special("opt/norvale/fifo", PackageMember::Kind::Fifo)},
                   installer),
        signedCase("a hard link",
                   {manifest, file, PackageMember::HardLink("opt/norvale/passwd", "opt/norvale/VERSION")}, installer),
        {"a truncated package",
         {manifest, file, PackageMember::File("opt/norvale/big", std::string(200000, 'z'))},
         "refused: manifest: the package is damaged",
         Signature::kPublisher,
         "",
         true},
        {"no signature", {manifest, file}, "refused: no usable signature", Signature::kNone, "", false},
        {"a damaged signature", {manifest, file}, "refused: signature", Signature::kDamaged, "", false},
        {"a signature by another key", {manifest, file}, "refused: signature", Signature::kStranger, "", false},
        {"a target other than the configured one",
         {manifest, file},
         "refused: target",
         Signature::kPublisher,
         Outside().string(),
         false},
        {"a target spelled around the configured one",
         {manifest, file},
         "refused: target",
         Signature::kPublisher,
         Target().string() + "/opt/..",
         false},
        signedCase("an older version than the installed one",
                   {PackageMember::Manifest("SAMPLE", "2.9.9"), PackageMember::File("opt/norvale/VERSION", "2.9.9\n")},
                   "refused: SAMPLE 2.9.9 is older than the installed 3.0.0"),
        signedCase("no manifest", {file}, "refused: manifest"),
    };

    int n = 0;
    for (const auto& c : cases)
    {
        const fs::path package = Package("hostile-" + std::to_string(n++) + ".pkg", c.members);
        if (c.truncate)
            fs::resize_file(package, fs::file_size(package) / 2);
        if (c.signature == Signature::kPublisher)
            SignWith(mDir / "publisher.key", package);
        if (c.signature == Signature::kStranger)
            SignWith(mDir / "stranger.key", package);
        if (c.signature == Signature::kDamaged)
        {
            SignWith(mDir / "publisher.key", package);
            std::string signature = ReadFile(package.string() + ".sig");
            signature[5] = signature[5] == 'A' ? 'B' : 'A';
            WriteFile(package.string() + ".sig", signature);
        }
        const std::string targetBefore = Listing(Target());
        const std::string outsideBefore = Listing(Outside());

        const std::string answer = Ask(Request(package, c.target), package);

        EXPECT_EQ(answer.rfind(c.answer, 0), 0u) << c.what << ": " << answer;
        EXPECT_EQ(Listing(Target()), targetBefore) << c.what << ": " << answer;
        EXPECT_EQ(Listing(Outside()), outsideBefore) << c.what << ": " << answer;
    }
    EXPECT_EQ(ReadFile(Target() / "opt/norvale/VERSION"), "3.0.0\n");
    EXPECT_TRUE(fs::is_empty(mDir.Path() / "state" / "staging"));
    const std::string log = HelperLog();
    for (const char* reason : {"signature", "older than the installed", "not served", "manifest", "base differs"})
    {
        EXPECT_NE(log.find(reason), std::string::npos) << reason << "\n" << log;
    }
}

TEST_F(HelperService, APackageNamedThroughASymlinkOrNotAFileIsRefused)
{
    const fs::path package = Package("real.pkg", {PackageMember::Manifest("SAMPLE", "4.0.0"),
                                                  PackageMember::File("opt/norvale/VERSION", "4.0.0\n")});
    SignWith(mDir / "publisher.key", package);
    const fs::path link = mDir.Path() / "packages" / "link.pkg";
    fs::create_symlink(package, link);
    fs::copy_file(package.string() + ".sig", link.string() + ".sig");
    const std::string before = Listing(Target());
    EXPECT_EQ(Ask(Request(link), link, true).rfind("refused: ", 0), 0u) << "a final symlink is not followed";

    const fs::path fifo = mDir.Path() / "packages" / "fifo.pkg";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    fs::copy_file(package.string() + ".sig", fifo.string() + ".sig");
    // A writer waiting on the fifo is released the moment anyone opens it for reading: root must
    // not even open what it would refuse.
    std::atomic<bool> writerReleased{false};
    std::thread writer([&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        writerReleased = true;
        if (fd >= 0)
            ::close(fd);
    });
    EXPECT_EQ(Ask(Request(fifo), fifo, true).rfind("refused: ", 0), 0u) << "a fifo is no package";
    EXPECT_FALSE(writerReleased) << "the helper opened the fifo";
    const int release = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer.join();
    ::close(release);
    for (const char* device : {"/dev/null", "/dev/zero"})
    {
        EXPECT_EQ(Ask(Request(device), device, true).rfind("refused: ", 0), 0u) << device;
    }
    EXPECT_EQ(Listing(Target()), before);
}

TEST_F(HelperService, AnswersPingsWhileAnInstallRuns)
{
    // An installer that holds the install until the test lets it go.
    const std::string installer = mDir / "slow-installer";
    WriteFile(installer, "#!/bin/sh\ntouch '" + (mDir / "started") + "'\nn=0\nwhile [ ! -e '" + (mDir / "release") +
                             "' ] && [ $n -lt 300 ]; do sleep 0.1; n=$((n+1)); done\n");
    ASSERT_EQ(::chmod(installer.c_str(), 0755), 0);
    mHelper.reset();
    mInstaller = installer;
    StartHelper({"--installer", installer});

    const fs::path package = Package("held.pkg", {PackageMember::Manifest("SAMPLE", "5.0.0"),
                                                  PackageMember::File("opt/norvale/VERSION", "5.0.0\n")});
    SignWith(mDir / "publisher.key", package);
    auto answer = std::async(std::launch::async, [&] { return Ask(Request(package), package); });
    ASSERT_TRUE(Norvale::Test::WaitFor([&] { return fs::exists(mDir / "started"); }, std::chrono::seconds(20)))
        << HelperLog();

    const std::string socket = (mDir.Path() / "run" / kLabel).string();
    EXPECT_TRUE(Norvale::Platform::IPC::ProbeService(socket, false, std::chrono::seconds(2)));
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the install is still held";

    WriteFile(mDir / "release", "");
    EXPECT_EQ(answer.get(), "ok") << HelperLog();
}

TEST_F(HelperService, DoesNotStartOnWhatOthersCouldChange)
{
    mHelper.reset();
    struct Case
    {
        const char* what;
        std::string config;
        mode_t configMode;
    };
    fs::create_directories(mDir.Path() / "open");
    ASSERT_EQ(::chmod((mDir.Path() / "open").c_str(), 0777), 0);
    const std::string key = "public-key-file = " + (mDir / "publisher.pub") + "\n";
    const std::string state = "state-dir = " + (mDir / "state") + "\n";
    const Case cases[] = {
        {"a target in a folder others may change", "target = " + (mDir / "open") + "/target\n" + key + state, 0644},
        {"a configuration others may change", "target = " + Target().string() + "\n" + key + state, 0666},
        {"a key file others may change",
         "target = " + Target().string() + "\npublic-key-file = " + (mDir / "open") + "/publisher.pub\n" + state, 0644},
        {"no key", "target = " + Target().string() + "\n" + state, 0644},
        {"no target", key + state, 0644},
        {"a state folder in a folder others may change",
         "target = " + Target().string() + "\n" + key + "state-dir = " + (mDir / "open") + "/state\n", 0644},
    };
    fs::copy_file(mDir / "publisher.pub", mDir.Path() / "open" / "publisher.pub");
    for (const auto& c : cases)
    {
        WriteFile(mDir / "case.conf", c.config);
        ASSERT_EQ(::chmod((mDir / "case.conf").c_str(), c.configMode), 0);
        const int status = Norvale::Test::RunProgram(
            {UPDATER_HELPER_PATH, "--service-dir", mDir / "run", "--config", mDir / "case.conf"}, mDir / "case.log",
            20000);
        EXPECT_EQ(status, 1) << c.what << ": " << ReadFile(mDir / "case.log");
        EXPECT_FALSE(fs::exists(mDir.Path() / "run" / kLabel)) << c.what;
    }
}

// A raw connection to the helper's socket that never says anything.
int ConnectSilently(const std::string& socketPath)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // NOLINTNEXTLINE(cert-err33-c): a cut path fails the connect below
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socketPath.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True once the helper has closed the connection (read sees its end), within the bound.
bool ClosedByHelper(int fd, std::chrono::milliseconds bound)
{
    pollfd watch{fd, POLLIN, 0};
    if (::poll(&watch, 1, static_cast<int>(bound.count())) <= 0)
        return false;
    char byte;
    return ::read(fd, &byte, 1) == 0;
}

// Root must not open for a user a path that user chose: it would read, and tell of, files the user
// cannot. Another user hands its files over open; a path it names is refused, even one that names a
// well-signed package, and nothing is installed.
TEST_F(HelperService, AnotherUserCannotMakeRootOpenAPathItNames)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to ask as another user";
    const fs::path hidden = mDir.Path() / "root-only";
    fs::create_directories(hidden);
    ASSERT_EQ(::chmod(hidden.c_str(), 0700), 0);
    const fs::path package = hidden / "hidden.pkg";
    Norvale::Test::WritePackage(
        package, {PackageMember::Manifest("SAMPLE", "5.0.0"), PackageMember::File("opt/norvale/VERSION", "5.0.0\n")});
    SignWith(mDir / "publisher.key", package);
    const std::string request = Request(package);
    const std::string before = Listing(Target());

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(3);
        IPCClient client("updater", "UpdaterHelper", 0, false);
        std::string reply;
        client.SyncSendWithReply(request, {}, reply);
        ::_exit(reply.rfind("refused: the package must be handed over open", 0) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << HelperLog();
    EXPECT_EQ(Listing(Target()), before);
    // Root itself may still name the path.
    EXPECT_EQ(Ask(request, package, true), "ok") << HelperLog();
}

TEST_F(HelperService, NoOneKeepsTheHelperByHoldingAnIdleConnection)
{
    mHelper.reset();
    StartHelper({"--idle-exit", "2"});
    const int fd = ConnectSilently((mDir.Path() / "run" / kLabel).string());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(ClosedByHelper(fd, std::chrono::seconds(15)));
    ::close(fd);
    EXPECT_TRUE(Norvale::Test::WaitFor([&] { return !mHelper->Running(); }, std::chrono::seconds(15)))
        << "the helper stops once no one is connected";
}

TEST_F(HelperService, OneUserCannotTakeEveryConnection)
{
    const std::string socket = (mDir.Path() / "run" / kLabel).string();
    std::vector<int> held;
    for (int i = 0; i < 4; ++i)
    {
        held.push_back(ConnectSilently(socket));
        ASSERT_GE(held.back(), 0);
    }
    const int extra = ConnectSilently(socket);
    ASSERT_GE(extra, 0);
    EXPECT_TRUE(ClosedByHelper(extra, std::chrono::seconds(10))) << "a fifth connection of the same user";
    ::close(extra);
    if (::geteuid() == 0)
    {
        // Another user is still served meanwhile.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(3);
            ::_exit(Norvale::Platform::IPC::ProbeService(socket, false, std::chrono::seconds(5)) ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    for (const int fd : held)
        ::close(fd);
    // The helper sees the closes on its own thread, a moment later.
    EXPECT_TRUE(Norvale::Test::WaitFor(
        [&] { return Norvale::Platform::IPC::ProbeService(socket, false, std::chrono::seconds(1)); },
        std::chrono::seconds(10)))
        << "served again once the held connections are gone";
}

} // namespace
