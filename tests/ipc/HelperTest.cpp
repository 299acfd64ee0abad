// The helper tool: how it reads a request (unit), and the real program serving real clients.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include <fstream>
#include <future>
#include <sstream>

#include "interprocess/src/mac/IPCClient_mac.h"
#include "platform/ipc/linux/UnixService.h"
#include "tests/ipc/IpcTestSupport.h"
#include "tests/support/TempDir.h"
#include "tools/helper/HelperRequest.h"

using Norvale::Helper::Answer;
using Norvale::Helper::SplitCommandLine;
using Norvale::IPC::IPCClient;
using Norvale::Test::ScopedEnv;
using Norvale::Test::TempDir;
using Norvale::Test::UserProcess;
namespace fs = boost::filesystem;

namespace {

// Single-quotes a word for a POSIX shell (written here independently of the updater's own quoting).
std::string Quote(const std::string& word) {
    // Wraps the word in single quotes and turns each quote inside it into '\'' (close the quote,
    // add an escaped quote, reopen). For example, it's becomes 'it'\''s'.
    std::string out = "'";
    for (char c : word) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// Reads the whole file into a string. It is used to search the helper's log after the helper has
// stopped.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

TEST(HelperCommandLine, LiteralWordsAreSplitLikeTheShellDoes) {
    struct Case {
        std::string line;
        std::vector<std::string> words;
    };
    // Each line must split into exactly the words a POSIX shell would give. The cases cover runs
    // of blanks and tabs, backslash escapes, quotes inside double quotes, empty quoted words, and
    // adjoining pieces joined into one word (pre'mid'"post" gives premidpost). Metacharacters
    // inside single quotes must stay literal.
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
    for (const auto& c : cases) {
        std::vector<std::string> words;
        std::string error;
        EXPECT_TRUE(SplitCommandLine(c.line, words, error)) << c.line << ": " << error;
        EXPECT_EQ(words, c.words) << c.line;
    }
}

TEST(HelperCommandLine, AnythingTheShellWouldInterpretIsRefused) {
    // Each line must be refused with a non-empty error. This includes unquoted operators,
    // expansions, globs, a tilde, comments, braces, subshells and history marks, as well as
    // unterminated quotes, a trailing backslash, a newline, NUL or carriage return, and empty or
    // blank lines. $ and backquotes are refused even inside double quotes, since the shell would
    // still expand them there.
    const std::string lines[] = {
        "a; b", "a && b", "a | b", "a&", "$(id)", "a $HOME", "`id`", "a > f", "a < f", "*.pkg", "a?",
        "[ab]", "~/x", "#x", "{a,b}", "(a)", "!x", "\"$HOME\"", "\"`id`\"", "'unterminated", "\"unterminated",
        "a\\", std::string("a\nb"), std::string("a\0b", 3), "a\rb", "", "   ",
    };
    for (const auto& line : lines) {
        std::vector<std::string> words;
        std::string error;
        EXPECT_FALSE(SplitCommandLine(line, words, error)) << line;
        EXPECT_FALSE(error.empty()) << line;
    }
}

TEST(HelperAnswer, RunsOnlyAllowedProgramsAndSaysOkOnlyForStatusZero) {
    // The allow list holds the canonical path of /bin/true, and the runner receives that canonical
    // path even when the request names /bin/true.
    const std::string truePath = Norvale::Helper::CanonicalProgram("/bin/true");
    ASSERT_FALSE(truePath.empty());
    const std::set<std::string> allowed = {truePath};
    std::vector<std::vector<std::string>> runs;
    int status = 0;
    // The fake runner records each argv and returns status as a raw wait status. This lets the
    // test pick what Answer sees without starting any program.
    auto runner = [&](const std::vector<std::string>& argv) {
        runs.push_back(argv);
        return status;
    };

    EXPECT_EQ(Answer("run /bin/true a 'b c'", allowed, runner), "ok");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], std::vector<std::string>({truePath, "a", "b c"}));

    // 3 << 8 is the wait status of a normal exit with code 3, so Answer must report "exit status
    // 3". A status equal to SIGKILL means the program was killed by signal 9. -1 means the program
    // could not be started.
    status = 3 << 8;
    EXPECT_EQ(Answer("run " + truePath, allowed, runner), "failed: exit status 3");
    status = SIGKILL;
    EXPECT_EQ(Answer("run " + truePath, allowed, runner), "failed: signal 9");
    status = -1;
    EXPECT_EQ(Answer("run " + truePath, allowed, runner), "failed: could not start the program");
    ASSERT_EQ(runs.size(), 4u);

    status = 0;
    // Each request here must give a reply beginning "refused: ". The cases are a program not in
    // the list, a relative name, shell syntax after the program, an upper-case verb, no space
    // after run, and an empty request.
    const std::string refused[] = {
        "run /bin/sh -c true",   // not allowed
        "run true",              // not absolute
        "run " + truePath + "; /bin/sh",
        "run " + truePath + " $(reboot)",
        "RUN " + truePath,
        "run" + truePath,
        "",
    };
    for (const auto& request : refused) {
        EXPECT_EQ(Answer(request, allowed, runner).rfind("refused: ", 0), 0u) << request;
    }
    // The count is still the 4 runs from above, which shows that no refused request reached the
    // runner.
    EXPECT_EQ(runs.size(), 4u) << "nothing refused may run";
}

TEST(HelperAnswer, RunProgramReportsTheRealExitStatus) {
    // RunProgram returns the raw wait status. A program that cannot be found shows up as a normal
    // exit with code 127, not as -1.
    EXPECT_EQ(Norvale::Helper::RunProgram({Norvale::Helper::CanonicalProgram("/bin/true")}), 0);
    int status = Norvale::Helper::RunProgram({Norvale::Helper::CanonicalProgram("/bin/false")});
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    status = Norvale::Helper::RunProgram({"/nonexistent/program"});
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 127);
}

class HelperProcessTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::chmod(mDir.Path().c_str(), 0755), 0); }

    // Starts the helper in the foreground; returns once it listens.
    std::unique_ptr<UserProcess> StartHelper(std::vector<std::string> extra = {}) {
        // The helper uses the temp folder as its service folder and may run only /usr/bin/touch
        // and /bin/false. Extra arguments are added after these.
        std::vector<std::string> argv = {UPDATER_HELPER_PATH, "--service-dir", mDir.Path().string(),
                                         "--allow-program", "/usr/bin/touch", "--allow-program", "/bin/false"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto helper = std::make_unique<UserProcess>(argv, 0, 0, false, mLog);
        std::string line;
        // The helper prints "ready" once it listens. Waiting for that line before returning makes
        // sure the socket exists when the first request is sent.
        EXPECT_TRUE(helper->ReadLine(line, 10000));
        EXPECT_EQ(line, "ready");
        return helper;
    }

    std::string Ask(const std::string& request, Norvale::IPC::IPCErrorCodeEnum expected = Norvale::IPC::kNoError) {
        // Each call makes a fresh client named "updater" for the UpdaterHelper service, with a
        // time-out of 0 (no limit). It uses the privileged domain only when the test runs as root.
        IPCClient client("updater", "UpdaterHelper", 0, ::geteuid() == 0);
        std::string reply;
        auto code = client.SyncSendWithReply(request, reply);
        EXPECT_EQ(code.GetValue(), expected) << request;
        return reply;
    }

    // mLog is built from mDir, so it must be declared after it. Both IPC domain variables point at
    // the same folder, so the helper and the client find each other in either domain.
    TempDir mDir{"norvale-helper"};
    const std::string mLog = mDir / "helper.log";
    ScopedEnv mUserDir{"UPDATER_IPC_USER_DIR", mDir.Path().string()};
    ScopedEnv mSystemDir{"UPDATER_IPC_SYSTEM_DIR", mDir.Path().string()};
};

TEST_F(HelperProcessTest, RunsAnAllowedCommandAndAnswersOkOrFailure) {
    auto helper = StartHelper();
    const std::string made = mDir / "made by helper";
    // The file name contains spaces. Quoting keeps it as one argument to touch.
    EXPECT_EQ(Ask("run /usr/bin/touch " + Quote(made)), "ok");
    EXPECT_TRUE(fs::exists(made));

    const std::string failed = Ask("run /bin/false");
    EXPECT_NE(failed, "ok");
    EXPECT_EQ(failed, "failed: exit status 1");

    EXPECT_EQ(Ask("hello").rfind("refused: ", 0), 0u);
    // rm is not in the allow list, so the request is refused and the file touch made survives.
    EXPECT_EQ(Ask("run /bin/rm -rf " + Quote(made)), "refused: program not allowed");
    EXPECT_TRUE(fs::exists(made));

    // Stop must make the helper exit with status 0 and remove its socket file from the service
    // folder.
    helper->Stop();
    int status = helper->Wait(0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(fs::exists(mDir / "com.Norvale.UpdaterHelper")) << "the socket is removed on stop";
}

TEST_F(HelperProcessTest, FileNamesNeverBecomeShellSyntax) {
    auto helper = StartHelper();
    const std::string pwned = mDir / "pwned";
    const std::string touchPwned = "touch " + pwned;
    // Unquoted names carrying shell syntax: refused, nothing runs.
    const std::string attacks[] = {
        "run /usr/bin/touch " + mDir / "a" + ";" + touchPwned,
        "run /usr/bin/touch " + mDir / "$(" + touchPwned + ")",
        "run /usr/bin/touch " + mDir / "`" + touchPwned + "`",
        "run /usr/bin/touch " + mDir / "b" + " && " + touchPwned,
        "run /usr/bin/touch " + mDir / "c" + " | " + touchPwned,
        "run /usr/bin/touch \"" + mDir / "$(" + touchPwned + ")\"",
    };
    // Every unquoted name here carries shell syntax, so each request must be refused and touch
    // must never run.
    for (const auto& attack : attacks) {
        EXPECT_EQ(Ask(attack).rfind("refused: ", 0), 0u) << attack;
    }
    // The same kind of names quoted are taken literally. (A shell would run "touch pwned" in the
    // helper's working folder, which it shares with this test.)
    const std::string weird[] = {"x; touch pwned", "$(touch pwned)", "`touch pwned`", "it's \"quoted\" & spaced"};
    // Quoted, the same names reach touch as single literal arguments and each file is created
    // under its odd name.
    for (const auto& name : weird) {
        const std::string path = mDir / name;
        EXPECT_EQ(Ask("run /usr/bin/touch " + Quote(path)), "ok") << name;
        EXPECT_TRUE(fs::exists(path)) << name;
    }
    // "pwned" is checked both in the working folder and in the temp folder; neither may exist.
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists(pwned));
}

TEST_F(HelperProcessTest, ARequestWithoutMessageDataIsRefused) {
    auto helper = StartHelper();
    namespace IPC = Norvale::Platform::IPC;
    // This talks to the helper through the raw transport instead of IPCClient, so the request can
    // carry "message" as a string entry rather than data.
    auto connection = IPC::CreateServiceConnection("com.Norvale.UpdaterHelper", ::geteuid() == 0);
    connection->SetEventHandler([](const IPC::Received&) {});
    connection->Resume();
    std::promise<std::string> answer;
    IPC::Dictionary request;
    request.SetString("source", "updater");
    request.SetString("message", "run /usr/bin/touch /tmp/never");  // a string, not data
    connection->SendWithReply(request, [&answer](const IPC::Received& reply) {
        // The reply text starts as "event". If the reply had no data entry under "message", the
        // future would get "event" instead of the refusal.
        std::string text = "event";
        reply.message.GetData("message", text);
        answer.set_value(text);
    });
    auto future = answer.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(future.get(), "refused: no message");
}

TEST_F(HelperProcessTest, OnlyTheExpectedUsersAreServed) {
    uid_t uid;
    gid_t gid;
    // Starting a client as another user needs root and a "nobody" account; otherwise the test is
    // skipped.
    if (::geteuid() != 0 || !Norvale::Test::NobodyIds(uid, gid)) {
        GTEST_SKIP() << "needs root to run a client as another user";
    }
    const std::string probe = mDir / "ipc_probe";
    Norvale::Test::CopyExecutable(IPC_PROBE_PATH, probe);
    const std::string marker = mDir / "marker";
    const std::string request = "run /usr/bin/touch " + marker;
    auto askAsNobody = [&] {
        UserProcess client({probe, "send", "UpdaterHelper", "1", "0", request}, uid, gid, true);
        std::string line;
        EXPECT_TRUE(client.ReadLine(line, 20000));
        return line;
    };

    auto helper = StartHelper();
    // Without --allow-uid the peer is refused. The probe reports code 2 with an empty reply, touch
    // never runs, and the log names the refused uid but has no "request from" line, so the request
    // was never logged.
    EXPECT_EQ(askAsNobody(), "code=2 reply=");
    helper->Stop();
    EXPECT_FALSE(fs::exists(marker));
    const std::string log = ReadAll(mLog);
    EXPECT_NE(log.find("refused peer uid " + std::to_string(uid)), std::string::npos) << log;
    EXPECT_EQ(log.find("request from"), std::string::npos) << log;

    // Restarting the helper with --allow-uid for that uid lets the same request through: code 0,
    // reply "ok", and the marker file exists.
    helper = StartHelper({"--allow-uid", std::to_string(uid)});
    EXPECT_EQ(askAsNobody(), "code=0 reply=ok");
    EXPECT_TRUE(fs::exists(marker));
}

TEST_F(HelperProcessTest, StopsByItselfWhenIdle) {
    // With --idle-exit 1 and no requests, the helper must exit with status 0 within the 20000
    // wait. A Wait result of -1 counts as failure.
    auto helper = StartHelper({"--idle-exit", "1"});
    int status = helper->Wait(20000);
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(HelperProcessTest, DaemonReturnsOnceItListens) {
    // With --daemon, the process the test starts must exit 0 once the service listens. The
    // listener is a different process, which the test finds through the socket's peer credentials.
    UserProcess starter({UPDATER_HELPER_PATH, "--daemon", "--idle-exit", "60", "--service-dir", mDir.Path().string()},
                        0, 0, false);
    const pid_t starterPid = starter.Pid();
    int status = starter.Wait(20000);
    ASSERT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    Norvale::Platform::IPC::PeerCredentials peer;
    const std::string socket = mDir / "com.Norvale.UpdaterHelper";
    ASSERT_TRUE(Norvale::Platform::IPC::ProbeService(socket, false, std::chrono::seconds(5), &peer));
    ASSERT_GT(peer.pid, 0);
    EXPECT_NE(peer.pid, starterPid);
    // The daemon got no --allow-program, so /bin/false is refused.
    EXPECT_EQ(Ask("run /bin/false"), "refused: program not allowed") << "a daemon takes the default programs only";
    // SIGTERM must end the daemon and remove its socket.
    ASSERT_EQ(::kill(peer.pid, SIGTERM), 0);
    EXPECT_TRUE(Norvale::Test::WaitForExit(peer.pid, 10000));
    EXPECT_FALSE(fs::exists(socket));
}
