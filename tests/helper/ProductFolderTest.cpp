// Installs a crash cannot break, with the real helper and the real installer: the installer cut
// after each of its steps and at random moments of a 3000-file update (kill -9 of the installer
// alone, and of the helper with it), a disk that fills while staging, and the records that let the
// helper refuse what would overwrite a newer or another product's folder, its own state gone.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include <chrono>
#include <future>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "interprocess/src/mac/IPCClient_mac.h"
#include "tests/helper/HelperTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"
#include "tests/trust/PackageBuilder.h"
#include "tests/trust/TrustTestSupport.h"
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

// path -> "folder" or "file MODE MD5" for everything below `root`.
using Tree = std::map<std::string, std::string>;

Tree TreeOf(const fs::path& root)
{
    Tree tree;
    if (!fs::exists(fs::symlink_status(root)))
        return tree;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it)
    {
        struct stat info
        {};
        ::lstat(it->path().c_str(), &info);
        const std::string name = it->path().string().substr(root.string().size() + 1);
        std::ostringstream line;
        if (S_ISDIR(info.st_mode))
            line << "folder " << std::oct << (info.st_mode & 07777);
        else if (S_ISREG(info.st_mode))
            line << "file " << std::oct << (info.st_mode & 07777) << std::dec << " "
                 << Norvale::Test::Md5Hex(ReadFile(it->path()));
        else
            line << "other " << std::oct << info.st_mode;
        tree[name] = line.str();
    }
    return tree;
}

std::string Describe(const Tree& tree, std::size_t limit = 12)
{
    std::string text;
    std::size_t n = 0;
    for (const auto& [path, line] : tree)
    {
        if (n++ == limit)
            return text + "  ... (" + std::to_string(tree.size()) + " entries)\n";
        text += "  ";
        text += path;
        text += ": ";
        text += line;
        text += '\n';
    }
    return text;
}

// A release: its members and the tree its folder must hold once installed.
struct Release
{
    std::string sku;
    std::string version;
    std::string folder;
    std::vector<PackageMember> members;
    std::string bytes;
    Tree tree;
};

Release MakeRelease(const std::string& sku, const std::string& version, const std::string& folder,
                    const std::map<std::string, std::string>& files)
{
    Release release{sku, version, folder, {PackageMember::Manifest(sku, version, folder)}, "", {}};
    for (const auto& [name, content] : files)
    {
        std::string member = folder;
        member += '/';
        member += name;
        release.members.push_back(PackageMember::File(member, content));
        release.tree[name] = "file 644 " + Norvale::Test::Md5Hex(content);
        for (auto slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
            release.tree[name.substr(0, slash)] = "folder 755";
    }
    release.bytes = Norvale::Test::PackageBytes(release.members);
    const std::string record = Trust::RecordText({sku, version, Norvale::Test::Sha256Hex(release.bytes)});
    release.tree[Trust::kRecordName] = "file 644 " + Norvale::Test::Md5Hex(record);
    return release;
}

// `count` files in folders of 100; `seed` changes every file's content.
std::map<std::string, std::string> ManyFiles(int first, int count, unsigned seed)
{
    std::map<std::string, std::string> files;
    for (int i = first; i < first + count; ++i)
        files["d" + std::to_string(i / 100) + "/f" + std::to_string(i)] =
            Norvale::Test::PatternBytes(1024 + static_cast<std::size_t>(i % 7) * 512, seed + static_cast<unsigned>(i));
    return files;
}

// The pid of the helper's running package installer, or -1.
pid_t InstallerOf(pid_t helper)
{
    for (fs::directory_iterator it("/proc"), end; it != end; ++it)
    {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string stat;
        try
        {
            stat = ReadFile(it->path() / "stat");
        }
        catch (const std::exception&)
        {
            continue;
        }
        const auto close = stat.rfind(')');
        if (close == std::string::npos || stat.find("(norvale-pkginst") == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == helper)
            return static_cast<pid_t>(std::stol(name));
    }
    return -1;
}

class ProductFolders : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(::chmod(mDir.Path().c_str(), 0755), 0);
        std::string error;
        ASSERT_TRUE(Trust::GenerateKeyPair(mDir / "publisher.key", mDir / "publisher.pub", error)) << error;
        fs::create_directories(Target());
        fs::create_directories(mDir.Path() / "run");
        fs::create_directories(mDir.Path() / "packages");
        fs::create_directories(mDir.Path() / "tools");
        ASSERT_EQ(::chmod((mDir.Path() / "tools").c_str(), 0755), 0);
        Configure(Installer());
        StartHelper();
    }

    void Configure(const std::string& installer)
    {
        WriteFile(mDir / "helper.conf", "target = " + Target().string() +
                                            "\npublic-key-file = " + (mDir / "publisher.pub") +
                                            "\nstate-dir = " + (mDir / "state") + "\ninstaller = " + installer + "\n");
    }

    void StartHelper()
    {
        std::string why;
        mHelper = Norvale::Test::StartHelperOn(UPDATER_HELPER_PATH, mDir.Path(), {}, why);
        ASSERT_TRUE(mHelper) << why;
    }

    void KillHelper()
    {
        ::kill(mHelper->Pid(), SIGKILL);
        ASSERT_TRUE(Norvale::Test::WaitFor([this] { return !mHelper->Running(); }));
        ::unlink((mDir.Path() / "run" / "com.Norvale.UpdaterHelper").c_str());
    }

    fs::path Target() const { return mDir.Path() / "target"; }
    static std::string Installer() { return fs::canonical(NORVALE_PKGINSTALLER_TOOL).string(); }
    std::string HelperLog() const { return ReadFile(mDir / "helper.log"); }

    fs::path Write(const Release& release)
    {
        fs::path file = mDir.Path() / "packages" / (release.sku + "-" + release.version + ".pkg");
        WriteFile(file, release.bytes);
        SignWith(mDir / "publisher.key", file);
        return file;
    }

    std::string Ask(const fs::path& package, const std::string& installer = "")
    {
        IPCClient client("updater", "UpdaterHelper", 0, ::geteuid() == 0);
        std::vector<IPCClient::Attachment> attachments;
        const int packageFd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
        const int signatureFd = ::open((package.string() + ".sig").c_str(), O_RDONLY | O_CLOEXEC);
        attachments.emplace_back("package", packageFd);
        attachments.emplace_back("signature", signatureFd);
        std::string reply;
        client.SyncSendWithReply("run " + (installer.empty() ? Installer() : installer) + " -verboseR -target " +
                                     Target().string() + " -pkg " + package.string(),
                                 attachments, reply);
        ::close(packageFd);
        ::close(signatureFd);
        return reply;
    }

    std::string Install(const Release& release) { return Ask(Write(release)); }

    std::vector<std::string> PendingNotes() const
    {
        std::string encoded;
        const std::string target = Target().string();
        for (const char c : target)
            encoded += c == '/' ? "%2F" : std::string(1, c);
        std::vector<std::string> names;
        const fs::path dir = mDir.Path() / "state" / "pending" / encoded;
        if (fs::exists(dir))
            for (fs::directory_iterator it(dir), end; it != end; ++it)
                names.push_back(it->path().filename().string());
        return names;
    }

    // The product folder of `release` holds exactly that release.
    Tree Live(const Release& release) const { return TreeOf(Target() / release.folder); }

    // Whatever the target holds besides the product folders named.
    Tree Beside(const std::vector<std::string>& folders) const
    {
        Tree tree = TreeOf(Target());
        for (auto it = tree.begin(); it != tree.end();)
        {
            bool product = false;
            for (const auto& folder : folders)
                product = product || it->first == folder || it->first.compare(0, folder.size() + 1, folder + "/") == 0;
            it = product ? tree.erase(it) : std::next(it);
        }
        return tree;
    }

    // Beside() becomes `expected` within a bound: the old folder of a finished install is removed
    // after the installer has answered.
    bool GoneBeside(const std::vector<std::string>& folders, const Tree& expected) const
    {
        return Norvale::Test::WaitFor(
            [&] {
                try
                {
                    return Beside(folders) == expected;
                }
                catch (const std::exception&)
                {
                    return false; // an entry went while it was looked at
                }
            },
            std::chrono::seconds(120));
    }

    TempDir mDir{"norvale-product-folders"};
    ScopedEnv mSystemDir{"UPDATER_IPC_SYSTEM_DIR", mDir / "run"};
    ScopedEnv mUserDir{"UPDATER_IPC_USER_DIR", mDir / "run"};
    std::unique_ptr<Norvale::Test::ChildProcess> mHelper;
};

const char* const kFolder = "opt/norvale/Big";

// The installer cut right after each of its steps, and the helper with it (a power cut): the live
// folder holds the whole old or the whole new tree, and the next start of the helper leaves
// nothing else in the target, a first install's leftover included.
TEST_F(ProductFolders, ACutAfterEachStepLeavesOneWholeVersionAndTheNextStartNothingElse)
{
    // A stand-in for the installer that stops it at the step named in a file (the helper hands
    // its programs no environment), then kills the helper that started it.
    const fs::path step = mDir.Path() / "tools" / "step";
    const fs::path cut = mDir.Path() / "tools" / "cut-installer";
    WriteFile(cut, "#!/bin/sh\nNORVALE_INSTALLER_KILL_POINT=$(cat " + step.string() + ") " + Installer() +
                       " \"$@\"\nstatus=$?\nkill -9 $PPID\nexit $status\n");
    ASSERT_EQ(::chmod(cut.c_str(), 0755), 0);

    struct Case
    {
        const char* step;
        bool first; // a first install, with no record anywhere yet
        bool becomesNew;
    };
    const std::vector<Case> cases{
        {"staged", false, false}, {"flushed", false, false}, {"exchanged", false, true}, {"removed", false, true},
        {"staged", true, false},  {"flushed", true, false},  {"exchanged", true, true},  {"removed", true, true},
    };
    int n = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.step) + (c.first ? ", first install" : ", update"));
        const std::string folder = "opt/p" + std::to_string(n);
        const Release old = MakeRelease("P" + std::to_string(n), "1.0", folder,
                                        {{"VERSION", "1.0\n"}, {"gone", "only in 1.0\n"}, {"lib/a", "a1\n"}});
        const Release next = MakeRelease("P" + std::to_string(n), "2.0", folder,
                                         {{"VERSION", "2.0\n"}, {"lib/a", "a2\n"}, {"lib/new", "only in 2.0\n"}});
        ++n;
        if (!c.first)
        {
            ASSERT_EQ(Install(old), "ok") << HelperLog();
        }
        const Tree before = Beside({folder});
        const fs::path package = Write(next);

        KillHelper();
        Configure(cut.string());
        WriteFile(step, c.step);
        StartHelper();
        EXPECT_EQ(Ask(package, cut.string()), "") << "the helper was cut before it answered";
        ASSERT_TRUE(Norvale::Test::WaitFor([this] { return !mHelper->Running(); }));
        ::unlink((mDir.Path() / "run" / "com.Norvale.UpdaterHelper").c_str());

        const Tree cutTree = Live(next);
        EXPECT_EQ(cutTree, c.becomesNew ? next.tree : c.first ? Tree() : old.tree) << Describe(cutTree);

        Configure(Installer());
        StartHelper();
        EXPECT_EQ(Live(next), cutTree) << "recovery changes no live folder";
        // A sibling is left unless the new folder took the live one's name with nothing to swap out.
        // (After "removed", the old folder may still be going when the helper starts again.)
        const bool leftover = !(c.first && c.becomesNew);
        if (std::string(c.step) != "removed")
        {
            EXPECT_EQ(HelperLog().find("removed the leftover") != std::string::npos, leftover) << HelperLog();
        }
        EXPECT_TRUE(GoneBeside({folder}, before)) << Describe(Beside({folder}));
        EXPECT_TRUE(PendingNotes().empty()) << "what recovery has dealt with is forgotten";
        // The next install goes through as if nothing had happened.
        EXPECT_EQ(Install(next), "ok") << HelperLog();
        EXPECT_EQ(Live(next), next.tree);
        EXPECT_TRUE(GoneBeside({folder}, before)) << Describe(Beside({folder}));
    }
}

// kill -9 at random moments of a 3000-file update, every file changed, one removed, one added: of
// the installer alone (the helper answers and cleans up), and of the helper with it (its next
// start cleans up). Whole trees are compared, files and contents.
TEST_F(ProductFolders, KillNineAtRandomMomentsOfABigUpdateLeavesOneWholeVersion)
{
    std::mt19937 random(std::random_device{}());
    // How long an uncut update takes here, to spread the cuts over it.
    const Release warm = MakeRelease("BIG", "1.0", kFolder, ManyFiles(0, 3000, 1));
    ASSERT_EQ(Install(warm), "ok") << HelperLog();
    const Release warmNext = MakeRelease("BIG", "1.1", kFolder, ManyFiles(1, 3000, 2));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Install(warmNext), "ok") << HelperLog();
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    // What lies beside the product once the folder that 1.0 left has been removed.
    ASSERT_TRUE(Norvale::Test::WaitFor(
        [this] {
            try
            {
                for (const auto& [path, line] : TreeOf(Target()))
                    if (path.find(Trust::kStagingPrefix) != std::string::npos)
                        return false;
                return true;
            }
            catch (const std::exception&)
            {
                return false;
            }
        },
        std::chrono::seconds(120)));
    const Tree beside = Beside({kFolder});

    int version = 2;
    for (int round = 0; round < 12; ++round)
    {
        const bool withHelper = round >= 6;
        const Release old = MakeRelease("BIG", "1." + std::to_string(version++), kFolder, ManyFiles(0, 3000, 3));
        const Release next = MakeRelease("BIG", "1." + std::to_string(version++), kFolder, ManyFiles(1, 3000, 4));
        ASSERT_EQ(Install(old), "ok") << HelperLog();
        ASSERT_EQ(Live(old), old.tree);
        ASSERT_TRUE(GoneBeside({kFolder}, beside));
        const fs::path package = Write(next);
        const auto delay =
            std::chrono::microseconds(std::uniform_int_distribution<long>(0, static_cast<long>(span.count()))(random));

        auto answer = std::async(std::launch::async, [this, &package] { return Ask(package); });
        std::this_thread::sleep_for(delay); // the moment of the cut, not a wait for anything
        const pid_t installer = InstallerOf(mHelper->Pid());
        if (installer > 0)
            ::kill(installer, SIGKILL);
        if (withHelper)
            ::kill(mHelper->Pid(), SIGKILL);
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(120)), std::future_status::ready);
        const std::string reply = answer.get();
        if (withHelper)
        {
            ASSERT_TRUE(Norvale::Test::WaitFor([this] { return !mHelper->Running(); }));
            ::unlink((mDir.Path() / "run" / "com.Norvale.UpdaterHelper").c_str());
        }
        const Tree cut = Live(next);
        const bool isOld = cut == old.tree;
        const bool isNew = cut == next.tree;
        std::size_t leftover = 0;
        // Siblings beside the product folder (one may be an old folder still being removed after "ok").
        for (fs::directory_iterator it(Target() / "opt/norvale"), end; it != end; ++it)
            leftover += it->path().filename().string().find(Trust::kStagingPrefix) == 0 ? 1 : 0;
        if (withHelper)
            StartHelper();
        GoneBeside({kFolder}, beside);
        const Tree after = Beside({kFolder});
        std::cout << "cut " << round + 1 << " (" << (withHelper ? "helper and installer" : "installer") << ") at "
                  << delay.count() / 1000 << " of " << span.count() / 1000 << " ms"
                  << (installer > 0 ? "" : ", installer not running") << ": live folder is "
                  << (isOld   ? "the old version"
                      : isNew ? "the new version"
                              : "MIXED")
                  << ", answer \"" << reply << "\", hidden siblings left " << leftover << ", after recovery "
                  << (after == beside ? "nothing else" : "LEFTOVERS") << std::endl;
        EXPECT_TRUE(isOld || isNew) << Describe(cut);
        if (reply == "ok")
        {
            EXPECT_TRUE(isNew) << "\"ok\" means the new version is in place";
        }
        EXPECT_EQ(after, beside) << Describe(after);
        EXPECT_EQ(Live(next), cut) << "recovery changes no live folder";
    }
}

// A target on a small tmpfs that fills while the new folder is staged: refused, the live folder
// as it was, nothing beside it.
// Only the helper is killed while its installer runs: the installer ends with it, so the restarted
// helper's removal of staging siblings cannot race a live installer into exchanging a half-removed
// folder. The stand-in waits before it installs, so one that outlived the helper would be seen.
TEST_F(ProductFolders, AnInstallerEndsWithAKilledHelper)
{
    const Release old = MakeRelease("BIG", "2.0", kFolder, ManyFiles(0, 300, 5));
    const Release next = MakeRelease("BIG", "2.1", kFolder, ManyFiles(1, 300, 6));
    ASSERT_EQ(Install(old), "ok") << HelperLog();
    // Named so that its process name is the installer's.
    const fs::path slow = mDir.Path() / "tools" / "norvale-pkginstaller";
    WriteFile(slow, "#!/bin/sh\nsleep 20\nexec " + Installer() + " \"$@\"\n");
    ASSERT_EQ(::chmod(slow.c_str(), 0755), 0);
    Configure(slow.string());
    KillHelper();
    StartHelper();

    const fs::path package = Write(next);
    auto answer = std::async(std::launch::async, [this, &package, &slow] { return Ask(package, slow.string()); });
    pid_t installer = -1;
    ASSERT_TRUE(Norvale::Test::WaitFor([&] { return (installer = InstallerOf(mHelper->Pid())) > 0; },
                                       std::chrono::seconds(30)));
    KillHelper();
    EXPECT_TRUE(
        Norvale::Test::WaitFor([&] { return ::kill(installer, 0) != 0 && errno == ESRCH; }, std::chrono::seconds(5)))
        << "the installer outlived its helper";
    if (::kill(installer, 0) == 0)
        ::kill(installer, SIGKILL);
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    StartHelper();
    EXPECT_EQ(Live(next), old.tree) << "the live folder is still the old version";
}

TEST_F(ProductFolders, AFullDiskRefusesTheInstallAndLeavesTheLiveFolderAlone)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a tmpfs";
    const fs::path small = mDir.Path() / "small";
    fs::create_directories(small);
    ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=3m,mode=0755"), 0) << std::strerror(errno);
    struct Unmount
    {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{small.string()};

    const Release old = MakeRelease("SMALL", "1.0", "app", ManyFiles(0, 400, 1));  // about 1 MB
    const Release big = MakeRelease("SMALL", "2.0", "app", ManyFiles(0, 1200, 2)); // about 3 MB
    WriteFile(mDir.Path() / "old.pkg", old.bytes);
    WriteFile(mDir.Path() / "big.pkg", big.bytes);
    const fs::path target = small / "target";
    auto run =
        Norvale::Test::RunTool({Installer(), "-target", target.string(), "-pkg", (mDir / "old.pkg")}, mDir.Path());
    ASSERT_EQ(run.status, 0) << run.err;
    const Tree before = TreeOf(target);
    ASSERT_EQ(TreeOf(target / "app"), old.tree);

    run = Norvale::Test::RunTool({Installer(), "-target", target.string(), "-pkg", (mDir / "big.pkg")}, mDir.Path());

    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("No space left on device"), std::string::npos) << run.err;
    EXPECT_EQ(TreeOf(target), before) << Describe(TreeOf(target));
}

// The folder's own record stands when the helper's state is gone (dpkg -P, or a product that came
// another way): an older version, another SKU's folder, one inside or holding it are refused with
// the target unchanged. A folder without a record takes the install.
TEST_F(ProductFolders, TheFoldersRecordRefusesWithoutTheHelpersState)
{
    const Release installed = MakeRelease("SAMPLE", "3.0.0", "opt/norvale/Sample", {{"VERSION", "3.0.0\n"}});
    ASSERT_EQ(Install(installed), "ok") << HelperLog();
    mHelper->Stop();
    fs::remove_all(mDir.Path() / "state" / "versions");
    StartHelper();

    const std::vector<std::pair<Release, std::string>> refused{
        {MakeRelease("SAMPLE", "1.0.0", "opt/norvale/Sample", {{"VERSION", "1.0.0\n"}}),
         "refused: SAMPLE 1.0.0 is older than the installed 3.0.0"},
        {MakeRelease("OTHER", "9.0", "opt/norvale/Sample", {{"x", "x\n"}}),
         "refused: opt/norvale/Sample is the folder of SAMPLE"},
        {MakeRelease("OTHER", "9.0", "opt/norvale/Sample/inner", {{"x", "x\n"}}),
         "refused: opt/norvale/Sample/inner lies inside opt/norvale/Sample, the folder of SAMPLE"},
        {MakeRelease("OTHER", "9.0", "opt/norvale", {{"x", "x\n"}}),
         "refused: opt/norvale holds opt/norvale/Sample, the folder of another product"},
        {MakeRelease("OTHER", "9.0", "opt", {{"x", "x\n"}}),
         "refused: opt holds opt/norvale/Sample, the folder of another product"},
    };
    const Tree before = TreeOf(Target());
    for (const auto& [release, answer] : refused)
    {
        EXPECT_EQ(Install(release), answer) << release.sku << " " << release.version << " " << release.folder;
        EXPECT_EQ(TreeOf(Target()), before);
    }

    // Files that came another way: the folder is taken over whole, and the log says so.
    WriteFile(Target() / "plain" / "app" / "old-file", "not from a package\n");
    const Release plain = MakeRelease("PLAIN", "1.0", "plain/app", {{"VERSION", "1.0\n"}});
    EXPECT_EQ(Install(plain), "ok") << HelperLog();
    EXPECT_EQ(Live(plain), plain.tree);
    EXPECT_NE(HelperLog().find("first install of PLAIN into plain/app"), std::string::npos) << HelperLog();
}

} // namespace
