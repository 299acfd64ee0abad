// The command lines handed to the shell: the exact desktop texts for ordinary
// names, and names from the server that can never become shell syntax.
#include "platform/system/SystemCommands.h"
#include "platform/system/linux/LinuxToolSettings.h"
#include "tests/install/InstallTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

using namespace InstallTest;
namespace System = Norvale::Platform::System;
namespace Linux = Norvale::Platform::System::Linux;

namespace {
// One row of a table test: a label printed on failure, the command text built by the code under
// test, and the exact text it must equal.
struct CommandCase
{
    const char* what;
    std::string actual;
    std::string expected;
};

// For names with nothing special to the shell, attach and install put the paths in bare, while
// detach and open wrap them in double quotes; every text must match byte for byte.
TEST(CommandLines, MacTextsAreExactForOrdinaryNames)
{
    const System::ToolSet mac = System::MacToolSet();
    const std::vector<CommandCase> cases{
        {"attach", System::AttachImageCommand(mac, "/Users/jo/Downloads/Product_1.2.dmg", "/Volumes/updatemanager"),
         "/usr/bin/hdiutil attach /Users/jo/Downloads/Product_1.2.dmg -mountpoint /Volumes/updatemanager"},
        {"attach at a numbered mount point",
         System::AttachImageCommand(mac, "/Users/jo/Downloads/P.dmg", "/Volumes/updatemanager-12"),
         "/usr/bin/hdiutil attach /Users/jo/Downloads/P.dmg -mountpoint /Volumes/updatemanager-12"},
        {"detach", System::DetachImageCommand(mac, "/Volumes/updatemanager-1"),
         "umount -f \"/Volumes/updatemanager-1\""},
        {"open", System::OpenForUserCommand(mac, "/Volumes/updatemanager/Product.pkg"),
         "/usr/bin/open -W \"/Volumes/updatemanager/Product.pkg\""},
        {"install", System::InstallPackageCommand(mac, "/Volumes/updatemanager/Product.pkg"),
         "/usr/sbin/installer -verboseR -target / -pkg /Volumes/updatemanager/Product.pkg"},
        {"install an image that did not mount",
         System::InstallPackageCommand(mac, "/Users/jo/Downloads/P-2.0+b,3@x%y=z.dmg"),
         "/usr/sbin/installer -verboseR -target / -pkg /Users/jo/Downloads/P-2.0+b,3@x%y=z.dmg"},
    };
    // EXPECT_EQ keeps going after a mismatch, so each failing row is reported with its label and
    // one failure does not hide the rest.
    for (const auto& c : cases)
        EXPECT_EQ(c.actual, c.expected) << c.what;
}

// A path that needs quoting is single-quoted in every command, even in detach and open, which use
// double quotes for ordinary names; an embedded single quote becomes '\'' , so "it's" yields
// 'it'\''s'.
TEST(CommandLines, NamesNeedingQuotesAreSingleQuoted)
{
    const System::ToolSet mac = System::MacToolSet();
    const std::vector<CommandCase> cases{
        {"blank in the image",
         System::AttachImageCommand(mac, "/Users/jo/Downloads/My Product.dmg", "/Volumes/updatemanager"),
         "/usr/bin/hdiutil attach '/Users/jo/Downloads/My Product.dmg' -mountpoint /Volumes/updatemanager"},
        {"blank in the mount point", System::AttachImageCommand(mac, "/d/P.dmg", "/Volumes/update manager"),
         "/usr/bin/hdiutil attach /d/P.dmg -mountpoint '/Volumes/update manager'"},
        {"quote in the detach path", System::DetachImageCommand(mac, "/Volumes/it's"), "umount -f '/Volumes/it'\\''s'"},
        {"double quote in the opened file", System::OpenForUserCommand(mac, "/V/a\"b.pkg"),
         "/usr/bin/open -W '/V/a\"b.pkg'"},
        {"command substitution in the package", System::InstallPackageCommand(mac, "/V/$(reboot).pkg"),
         "/usr/sbin/installer -verboseR -target / -pkg '/V/$(reboot).pkg'"},
        {"backticks", System::InstallPackageCommand(mac, "/V/`id`.pkg"),
         "/usr/sbin/installer -verboseR -target / -pkg '/V/`id`.pkg'"},
        {"semicolon", System::OpenForUserCommand(mac, "/V/a;b.pkg"), "/usr/bin/open -W '/V/a;b.pkg'"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.actual, c.expected) << c.what;
}

TEST(CommandLines, QuoteForShell)
{
    // The first row shows that letters, digits and / - . _ + , : @ % = pass unquoted. The empty
    // string becomes '' so it still makes one argument. Traced for two quotes: each ' closes the
    // run, adds an escaped quote and reopens, giving ' + '\'' + '\'' + ' .
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/plain/path-1.2_x+y,z:a@b%c=d", "/plain/path-1.2_x+y,z:a@b%c=d"},
        {"", "''"},
        {"a b", "'a b'"},
        {"it's", "'it'\\''s'"},
        {"''", "''\\'''\\'''"},
        {"~user", "'~user'"},
        {"*", "'*'"},
        {"a\nb", "'a\nb'"},
        {"caf\xc3\xa9", "'caf\xc3\xa9'"},
    };
    for (const auto& [text, quoted] : cases)
    {
        EXPECT_EQ(System::QuoteForShell(text), quoted) << text;
        // NeedsShellQuoting must agree with QuoteForShell: it is true exactly when quoting changes
        // the text, which includes the empty string.
        EXPECT_EQ(System::NeedsShellQuoting(text), text != quoted) << text;
    }
}

// With the tools, root and opener variables set, the Linux commands keep the Mac shapes. The tools
// folder holds a blank, so the program path is itself single-quoted, the install root replaces the
// / target, and the opener is used as given.
TEST(CommandLines, LinuxToolsKeepTheShapeWithTheStandInPaths)
{
    TempDir home;
    ScopedEnv tools(Linux::kToolsDirVariable, std::string("/opt/norvale tools"));
    ScopedEnv root(Linux::kInstallRootVariable, std::string("/srv/sandbox"));
    ScopedEnv opener(Linux::kOpenerVariable, std::string("/usr/local/bin/opener"));

    EXPECT_EQ(System::AttachImageCommand("/d/P.dmg", "/m/updatemanager"),
              "'/opt/norvale tools/norvale-diskimage' attach /d/P.dmg -mountpoint /m/updatemanager");
    EXPECT_EQ(System::DetachImageCommand("/m/updatemanager"),
              "'/opt/norvale tools/norvale-diskimage' detach -f \"/m/updatemanager\"");
    EXPECT_EQ(System::OpenForUserCommand("/m/updatemanager/P.pkg"), "/usr/local/bin/opener \"/m/updatemanager/P.pkg\"");
    EXPECT_EQ(System::InstallPackageCommand("/m/updatemanager/P.pkg"),
              "'/opt/norvale tools/norvale-pkginstaller' -verboseR -target /srv/sandbox -pkg /m/updatemanager/P.pkg");
}

// With no tools, root, mount base or runtime variables set, the tools come from the build folders,
// and both the install root and the mount base fall under HOME.
TEST(CommandLines, LinuxDefaultsUseTheBuiltToolsAndTheHome)
{
    TempDir home;
    ScopedEnv homeVar("HOME", home.Path().string());
    // A std::nullopt value makes ScopedEnv unset the variable while it is in scope, so values from
    // the caller's environment cannot leak into the defaults.
    ScopedEnv tools(Linux::kToolsDirVariable, std::nullopt);
    ScopedEnv root(Linux::kInstallRootVariable, std::nullopt);
    ScopedEnv base(Linux::kMountBaseVariable, std::nullopt);
    ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);

    const System::ToolSet current = System::CurrentToolSet();
    EXPECT_EQ(current.attachImage, (DiskImageToolsDir() / "norvale-diskimage").string() + " attach");
    EXPECT_EQ(current.detachImage, (DiskImageToolsDir() / "norvale-diskimage").string() + " detach -f");
    EXPECT_EQ(current.installPackage, (PackageToolsDir() / "norvale-pkginstaller").string() + " -verboseR -target " +
                                          home.Path().string() + "/.local/share/norvale/root -pkg");
    EXPECT_EQ(System::MountBase(), home.Path().string() + "/.cache/norvale/Volumes/updatemanager");

    // Precedence of the mount base, traced: HOME alone gives
    // HOME/.cache/norvale/Volumes/updatemanager, a runtime folder replaces that with
    // <runtime>/Volumes/updatemanager, and the mount base variable beats both.
    ScopedEnv runtimeSet("XDG_RUNTIME_DIR", home.Path().string());
    EXPECT_EQ(System::MountBase(), home.Path().string() + "/Volumes/updatemanager");
    ScopedEnv baseSet(Linux::kMountBaseVariable, std::string("/x/y"));
    EXPECT_EQ(System::MountBase(), "/x/y");
}

// Without HOME, a runtime folder or the variable, the mount base falls back to /tmp/norvale-<uid>.
// MountBase must create it as a real directory with mode 0700, owned by the caller.
TEST(CommandLines, TheSharedTmpFallbackForMountsIsUsedOnlyWhenItIsThisUsersOwn)
{
    ScopedEnv homeVar("HOME", std::nullopt);
    ScopedEnv base(Linux::kMountBaseVariable, std::nullopt);
    ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    const std::string own = "/tmp/norvale-" + std::to_string(::getuid());
    // An entry already at that name in the shared /tmp may belong to another run, so the test
    // skips instead of deleting it.
    if (fs::exists(own) || fs::is_symlink(own))
        GTEST_SKIP() << own << " exists already and is not a test's to change";

    EXPECT_EQ(System::MountBase(), own + "/Volumes/updatemanager");
    struct stat info
    {};
    ASSERT_EQ(::lstat(own.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits, so the check
    // demands owner read, write and search and nothing else.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(info.st_uid, ::getuid());
    // Only root can chown. Once the folder belongs to another uid, MountBase must refuse it by
    // returning an empty string.
    if (::getuid() == 0)
    {
        // Made first by someone else: whoever owns it could swap what gets mounted there.
        ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
        EXPECT_EQ(System::MountBase(), "");
    }
    fs::remove_all(own);
    // A symlink at the name must be refused as well, even one that points at /tmp itself.
    ASSERT_EQ(::symlink("/tmp", own.c_str()), 0);
    EXPECT_EQ(System::MountBase(), "") << "a symlink planted at the name";
    fs::remove(own);
}

// The opener is looked up on PATH and returned as an absolute path; a PATH entry that does not
// exist is skipped.
TEST(CommandLines, OpenerDefaultsToXdgOpenFromThePath)
{
    TempDir dir;
    ScopedEnv opener(Linux::kOpenerVariable, std::nullopt);
    WriteScript(dir.Path() / "xdg-open", "exit 0\n");
    {
        ScopedEnv path("PATH", "/nonexistent:" + dir.Path().string());
        EXPECT_EQ(System::CurrentToolSet().openForUser, (dir.Path() / "xdg-open").string());
    }
    {
        // Without an opener the command fails, which the install reports.
        ScopedEnv path("PATH", (dir.Path() / "none").string());
        // When no xdg-open is on PATH, the bare name is kept, and running it makes the shell
        // return a nonzero status.
        EXPECT_EQ(System::CurrentToolSet().openForUser, "xdg-open");
        EXPECT_NE(System::RunCommandLine(System::OpenForUserCommand("/x")), 0);
    }
}

// RunCommandLine returns the raw wait status, not the exit code, so exit 3 has to be read with
// WIFEXITED and WEXITSTATUS.
TEST(CommandLines, RunCommandLineReturnsTheWaitStatus)
{
    EXPECT_EQ(System::RunCommandLine("true"), 0);
    const int status = System::RunCommandLine("exit 3");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
}

// Every name reaches the program as one argument, byte for byte, and nothing
// in it runs.
TEST(CommandLines, HostileNamesNeverRunAnything)
{
    TempDir dir;
    const fs::path canary = dir.Path() / "canary";
    const std::string touch = "touch " + canary.string();
    // Most names try to end the quoted word and run touch on the canary through ;, $(), backticks,
    // &&, |, or a closing quote. The rest test globbing, backslashes, a newline and a name that
    // looks like an option.
    const std::vector<std::string> names{
        "/tmp/My Product.dmg",
        "/tmp/it's.pkg",
        "/tmp/say \"hi\".pkg",
        "/tmp/a;" + touch + ";.pkg",
        "/tmp/$(" + touch + ").pkg",
        "/tmp/`" + touch + "`.pkg",
        "/tmp/a&&" + touch + "&&.pkg",
        "/tmp/a|" + touch + "|.pkg",
        "/tmp/x'; " + touch + "; '.pkg",
        "/tmp/x\"; " + touch + "; \".pkg",
        "/tmp/$HOME*?[a].pkg",
        "/tmp/back\\slash\\\".pkg",
        "/tmp/new\nline.pkg",
        "-rf",
    };

    // The recorder stands in for every tool and keeps each call's argument list, so the test can
    // check that a name arrived as one intact argument.
    RecordingTool tool(dir.Path() / "bin" / "tool", dir.Path() / "calls");
    const std::string program = tool.Program().string();
    System::ToolSet tools;
    tools.attachImage = program + " attach";
    tools.detachImage = program + " detach -f";
    tools.openForUser = program;
    tools.installPackage = program + " -verboseR -target / -pkg";

    std::vector<std::vector<std::string>> expected;
    for (const auto& name : names)
    {
        // Each name goes through all four commands, and for attach it serves as both the image and
        // the mount point.
        for (const auto& command :
             {System::AttachImageCommand(tools, name, name), System::DetachImageCommand(tools, name),
              System::OpenForUserCommand(tools, name), System::InstallPackageCommand(tools, name)})
        {
            EXPECT_EQ(System::RunCommandLine(command), 0) << command;
        }
        // The expected lists follow the run order, one per command, with the tool's fixed words
        // before the name.
        expected.push_back({"attach", name, "-mountpoint", name});
        expected.push_back({"detach", "-f", name});
        expected.push_back({name});
        expected.push_back({"-verboseR", "-target", "/", "-pkg", name});
    }
    EXPECT_EQ(tool.Calls(), expected);
    // If any name had been run by the shell, the canary file would exist.
    EXPECT_FALSE(fs::exists(canary));
}
} // namespace
