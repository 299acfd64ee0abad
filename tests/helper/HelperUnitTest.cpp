// How the helper reads what it is given: its options and configuration, the ownership rules it
// applies, a request's command line, and the bounded copy of what a client hands over.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include "tests/support/TempDir.h"
#include "tools/helper/HelperConfig.h"
#include "tools/helper/HelperRequest.h"
#include "tools/helper/TrustedInstall.h"

using Norvale::Helper::SplitCommandLine;
using Norvale::Test::TempDir;
namespace fs = boost::filesystem;
namespace Helper = Norvale::Helper;

namespace {

std::vector<std::string> Words(std::initializer_list<const char*> words)
{
    return std::vector<std::string>(words.begin(), words.end());
}

} // namespace

TEST(HelperCommandLine, LiteralWordsAreSplitLikeTheShellDoes)
{
    struct Case
    {
        std::string line;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"/usr/bin/x -a b", {"/usr/bin/x", "-a", "b"}},
        {"  x \t  y ", {"x", "y"}},
        {"'/p a/x' 'it'\\''s'", {"/p a/x", "it's"}},
        {"\"a b\" \"c\\\"d\" \"e\\\\f\" \"g\\h\"", {"a b", "c\"d", "e\\f", "g\\h"}},
        {"a\\ b \\;", {"a b", ";"}},
        {"'' x", {"", "x"}},
        {"pre'mid'\"post\"", {"premidpost"}},
        {"'$(id) `id` ; | & > * ~ #'", {"$(id) `id` ; | & > * ~ #"}},
        {"/usr/sbin/installer -verboseR -target / -pkg /Volumes/updatemanager/P-1.2.pkg",
         {"/usr/sbin/installer", "-verboseR", "-target", "/", "-pkg", "/Volumes/updatemanager/P-1.2.pkg"}},
        {"a=b c,d:e@f%g+h", {"a=b", "c,d:e@f%g+h"}},
    };
    for (const auto& c : cases)
    {
        std::vector<std::string> words;
        std::string error;
        EXPECT_TRUE(SplitCommandLine(c.line, words, error)) << c.line << ": " << error;
        EXPECT_EQ(words, c.words) << c.line;
    }
}

TEST(HelperCommandLine, AnythingTheShellWouldInterpretIsRefused)
{
    const std::string lines[] = {
        "a; b",
        "a && b",
        "a | b",
        "a&",
        "$(id)",
        "a $HOME",
        "`id`",
        "a > f",
        "a < f",
        "*.pkg",
        "a?",
        "[ab]",
        "~/x",
        "#x",
        "{a,b}",
        "(a)",
        "!x",
        "\"$HOME\"",
        "\"`id`\"",
        "'unterminated",
        "\"unterminated",
        "a\\",
        std::string("a\nb"),
        std::string("a\0b", 3),
        "a\rb",
        "",
        "   ",
    };
    for (const auto& line : lines)
    {
        std::vector<std::string> words;
        std::string error;
        EXPECT_FALSE(SplitCommandLine(line, words, error)) << line;
        EXPECT_FALSE(error.empty()) << line;
    }
}

TEST(HelperRunProgram, RunProgramReportsTheRealExitStatus)
{
    EXPECT_EQ(Norvale::Helper::RunProgram({Norvale::Helper::CanonicalProgram("/bin/true")}), 0);
    int status = Norvale::Helper::RunProgram({Norvale::Helper::CanonicalProgram("/bin/false")});
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    status = Norvale::Helper::RunProgram({"/nonexistent/program"});
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 127);
}

TEST(HelperInstallCommand, OnlyTheInstallersOwnWordsEachOnce)
{
    struct Case
    {
        std::vector<std::string> words;
        bool accepted;
        const char* target;
        const char* package;
    };
    const Case cases[] = {
        {Words({"/i", "-verboseR", "-target", "/t", "-pkg", "/p.pkg"}), true, "/t", "/p.pkg"},
        {Words({"/i", "-pkg", "/p.pkg", "-target", "/t"}), true, "/t", "/p.pkg"},
        {Words({"/i", "-verbose", "-target", "/t", "-pkg", "-x.pkg"}), true, "/t", "-x.pkg"},
        {Words({"/i", "-target", "/t"}), false, "", ""},
        {Words({"/i", "-pkg", "/p.pkg"}), false, "", ""},
        {Words({"/i", "-target", "/t", "-target", "/u", "-pkg", "/p"}), false, "", ""},
        {Words({"/i", "-target", "/t", "-pkg", "/p", "-pkg", "/q"}), false, "", ""},
        {Words({"/i", "-verboseR", "-verboseR", "-target", "/t", "-pkg", "/p"}), false, "", ""},
        {Words({"/i", "-target", "/t", "-pkg", "/p", "--", "x"}), false, "", ""},
        {Words({"/i", "-target", "/t", "-pkg"}), false, "", ""},
        {Words({"/i", "-allowUntrusted", "-target", "/t", "-pkg", "/p"}), false, "", ""},
    };
    for (const auto& c : cases)
    {
        Helper::InstallCommand command;
        std::string error;
        EXPECT_EQ(Helper::ParseInstallCommand(c.words, command, error), c.accepted) << testing::PrintToString(c.words);
        if (c.accepted)
        {
            EXPECT_EQ(command.program, "/i");
            EXPECT_EQ(command.target, c.target);
            EXPECT_EQ(command.package, c.package);
        }
        else
        {
            EXPECT_FALSE(error.empty());
        }
    }
}

TEST(HelperTarget, ComparedInOneNormalForm)
{
    const std::pair<const char*, const char*> cases[] = {
        {"/opt/norvale", "/opt/norvale"},
        {"/opt/norvale/", "/opt/norvale"},
        {"//opt///norvale//", "/opt/norvale"},
        {"/", "/"},
        {"///", "/"},
        {"opt/norvale", ""},
        {"", ""},
        {"/opt/./norvale", ""},
        {"/opt/../etc", ""},
        {"/opt/norvale/..", ""},
        {"/opt/.norvale", "/opt/.norvale"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Helper::NormalTarget(c.first), c.second) << c.first;
}

TEST(HelperOptions, APkexecStartTakesNothingThatMovesTheTrust)
{
    struct Case
    {
        std::vector<std::string> args;
        bool direct; // accepted from a root start
        bool pkexec; // accepted from a pkexec start
    };
    const Case cases[] = {
        {Words({"--daemon"}), true, true},
        {Words({"--daemon", "--idle-exit", "30"}), true, true},
        {Words({"--label", "com.Norvale.UpdaterHelper"}), true, true},
        {Words({"--label", "com.Norvale.Other"}), true, false},
        {Words({"--service-dir", "/tmp/x"}), true, false},
        {Words({"--config", "/tmp/x.conf"}), true, false},
        {Words({"--target", "/"}), true, false},
        {Words({"--public-key", "/tmp/key.pub"}), true, false},
        {Words({"--state-dir", "/tmp/state"}), true, false},
        {Words({"--installer", "/tmp/evil"}), true, false},
        {Words({"--allow-uid", "1000"}), false, false},
        {Words({"--idle-exit", "-1"}), false, false},
        {Words({"--idle-exit"}), false, false},
        {Words({"--target"}), false, false},
    };
    for (const auto& c : cases)
    {
        Helper::Config direct;
        Helper::Config fromPkexec;
        std::string error;
        EXPECT_EQ(Helper::ParseOptions(c.args, "", direct, error), c.direct) << testing::PrintToString(c.args);
        EXPECT_EQ(Helper::ParseOptions(c.args, "1000", fromPkexec, error), c.pkexec) << testing::PrintToString(c.args);
    }
    Helper::Config config;
    std::string error;
    ASSERT_TRUE(Helper::ParseOptions(Words({"--daemon"}), "1000", config, error));
    EXPECT_TRUE(config.startedByPkexec);
    EXPECT_EQ(config.idleExit, 600);
    EXPECT_EQ(config.configFile, Helper::kSystemConfigFile);
    EXPECT_EQ(config.stateDir, Helper::kSystemStateDir);
}

class HelperFiles : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(::chmod(mDir.Path().c_str(), 0755), 0); }

    std::string Write(const std::string& name, const std::string& text, mode_t mode = 0644)
    {
        std::string path = mDir / name;
        Norvale::Test::WriteFile(path, text);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }

    TempDir mDir{"norvale-helper-files"};
};

TEST_F(HelperFiles, ConfigurationFillsWhatTheOptionsLeftOpen)
{
    const std::string file = Write("helper.conf", "# publisher settings\n"
                                                  "target = /opt/norvale\n"
                                                  "\n"
                                                  "  public-key=AAAA  \n"
                                                  "state-dir = /var/lib/other\n");
    Helper::Config config;
    std::string error;
    ASSERT_TRUE(Helper::ReadConfigFile(file, true, config, error)) << error;
    EXPECT_EQ(config.target, "/opt/norvale");
    EXPECT_EQ(config.publicKey, "AAAA");
    EXPECT_EQ(config.stateDir, "/var/lib/other");

    Helper::Config fromOptions;
    fromOptions.target = "/srv/x";
    ASSERT_TRUE(Helper::ReadConfigFile(file, true, fromOptions, error)) << error;
    EXPECT_EQ(fromOptions.target, "/srv/x") << "the starter's option wins";

    Helper::Config missing;
    EXPECT_TRUE(Helper::ReadConfigFile(mDir / "none.conf", false, missing, error));
    EXPECT_FALSE(Helper::ReadConfigFile(mDir / "none.conf", true, missing, error));

    const std::string bad[] = {"target /opt\n", "traget = /opt\n", "= x\n"};
    for (const auto& text : bad)
    {
        Helper::Config c;
        EXPECT_FALSE(Helper::ReadConfigFile(Write("bad.conf", text), true, c, error)) << text;
    }
    Helper::Config writable;
    EXPECT_FALSE(Helper::ReadConfigFile(Write("open.conf", "target = /opt\n", 0666), true, writable, error));
    EXPECT_NE(error.find("can be changed by others"), std::string::npos) << error;
}

TEST_F(HelperFiles, OnlyPathsNoOneElseCanChangeAreTrusted)
{
    const uid_t self = ::geteuid();
    const std::string good = Write("good", "x", 0755);
    std::string error;
    EXPECT_TRUE(Helper::TrustedPath(good, self, error)) << error;

    EXPECT_FALSE(Helper::TrustedPath(Write("group-writable", "x", 0775), self, error));
    EXPECT_FALSE(Helper::TrustedPath(Write("world-writable", "x", 0757), self, error));
    EXPECT_FALSE(Helper::TrustedPath("relative/path", self, error));
    EXPECT_FALSE(Helper::TrustedPath(mDir / "missing", self, error));

    const std::string link = mDir / "link";
    ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
    EXPECT_FALSE(Helper::TrustedPath(link, self, error));
    EXPECT_NE(error.find("symbolic link"), std::string::npos);

    // A folder on the way that others may change: whoever may rename entries there may swap the file.
    fs::create_directories(mDir.Path() / "open" / "inner");
    ASSERT_EQ(::chmod((mDir.Path() / "open").c_str(), 0777), 0);
    const std::string inside = Write("open/inner/file", "x", 0755);
    EXPECT_FALSE(Helper::TrustedPath(inside, self, error));
    // A sticky shared folder such as /tmp is fine above the object, never as the object.
    ASSERT_EQ(::chmod((mDir.Path() / "open").c_str(), 01777), 0);
    EXPECT_TRUE(Helper::TrustedPath(inside, self, error)) << error;
    EXPECT_FALSE(Helper::TrustedPath(mDir / "open", self, error));

    if (self == 0)
    {
        ASSERT_EQ(::chown(good.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(Helper::TrustedPath(good, 0, error)) << "another user's file";
    }
}

TEST_F(HelperFiles, PrivateFoldersAreOnlyThisUsersOwn)
{
    const uid_t self = ::geteuid();
    std::string error;
    const std::string made = mDir / "made";
    ASSERT_TRUE(Helper::PrivateFolder(made, self, error)) << error;
    struct stat info
    {};
    ASSERT_EQ(::lstat(made.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_TRUE(Helper::PrivateFolder(made, self, error)) << "again: already right";

    ASSERT_EQ(::chmod(made.c_str(), 0755), 0);
    EXPECT_FALSE(Helper::PrivateFolder(made, self, error));
    const std::string link = mDir / "link";
    fs::create_directories(mDir.Path() / "real");
    ASSERT_EQ(::chmod((mDir.Path() / "real").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((mDir.Path() / "real").c_str(), link.c_str()), 0);
    EXPECT_FALSE(Helper::PrivateFolder(link, self, error)) << "a symlink planted at the name";
    EXPECT_FALSE(Helper::PrivateFolder(Write("file", "x", 0700), self, error));
    if (self == 0)
    {
        ASSERT_EQ(::chown(made.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chmod(made.c_str(), 0700), 0);
        EXPECT_FALSE(Helper::PrivateFolder(made, 0, error)) << "made first by another user";
    }
}

TEST_F(HelperFiles, BoundedCopyEndsWhateverTheSenderDoes)
{
    const std::string source = Write("source", std::string(300000, 'x'));
    struct Case
    {
        const char* what;
        unsigned long long limit;
        bool copied;
    };
    const Case cases[] = {{"within the limit", 300000, true}, {"past the limit", 299999, false}};
    for (const auto& c : cases)
    {
        const int from = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        const std::string target = mDir / "copy";
        ::unlink(target.c_str());
        const int to = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        std::string error;
        EXPECT_EQ(Helper::BoundedCopy(from, to, c.limit, 10, error), c.copied) << c.what << ": " << error;
        if (c.copied)
        {
            EXPECT_EQ(fs::file_size(target), 300000u);
        }
        ::close(from);
        ::close(to);
    }

    // A pipe whose writer never writes nor closes: the copy gives up in time.
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    const int to = ::open((mDir.Path() / "stalled").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    std::string error;
    EXPECT_FALSE(Helper::BoundedCopy(pipe[0], to, 1000, 1, error));
    EXPECT_NE(error.find("not read within"), std::string::npos) << error;
    ::close(pipe[0]);
    ::close(pipe[1]);
    ::close(to);
}

TEST(HelperEnvironment, ProgramsStartedByTheHelperInheritNothing)
{
    // In a child: the reset is for good.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        ::setenv("BASH_ENV", "/tmp/evil", 1);
        ::setenv("UPDATER_TOOLS_DIR", "/tmp/evil", 1);
        ::setenv("PATH", "/tmp/evil:/usr/bin", 1);
        Helper::ResetEnvironment();
        const char* path = std::getenv("PATH");
        const bool clean = std::getenv("BASH_ENV") == nullptr && std::getenv("UPDATER_TOOLS_DIR") == nullptr &&
                           path != nullptr && std::string(path) == "/usr/sbin:/usr/bin:/sbin:/bin";
        ::_exit(clean ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
