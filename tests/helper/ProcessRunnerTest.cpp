// The one process runner: what a started program holds (no descriptor the parent did not hand it,
// default signals), what it says (captured), and that a program that does not end is ended.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/linux/Process.h"

using Norvale::Platform::ProcessOptions;
using Norvale::Platform::ProcessResult;
using Norvale::Platform::RunProcess;

namespace {

ProcessResult Shell(const std::string& script, ProcessOptions options = ProcessOptions())
{
    options.output = ProcessOptions::Output::kCapture;
    return RunProcess({"/bin/sh", "-c", script}, options);
}

TEST(ProcessRunner, TheChildHoldsOnlyWhatItIsGivenAndStartsWithDefaultSignals)
{
    // Left open across exec on purpose, as an inherited descriptor or a forgotten socket would be.
    int leaked[2];
    ASSERT_EQ(::pipe(leaked), 0);
    const int given = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigset_t before;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
    const auto ignoredPipe = ::signal(SIGPIPE, SIG_IGN);

    struct Case
    {
        const char* what;
        std::string script;
        std::vector<std::pair<int, int>> keep;
        std::string output;
    };
    const std::vector<Case> cases{
        // 3 is the folder the shell's glob reads.
        {"standard descriptors only", "cd /proc/self/fd && echo *", {}, "0 1 2 3\n"},
        {"one kept at the number asked", "cd /proc/self/fd && echo *", {{7, given}}, "0 1 2 3 7\n"},
        {"no signal blocked", "grep SigBlk /proc/self/status", {}, "SigBlk:\t0000000000000000\n"},
        {"no signal ignored", "grep SigIgn /proc/self/status", {}, "SigIgn:\t0000000000000000\n"},
    };
    for (const auto& c : cases)
    {
        ProcessOptions options;
        options.keep = c.keep;
        const ProcessResult result = Shell(c.script, options);
        EXPECT_TRUE(result.started) << c.what;
        EXPECT_EQ(result.status, 0) << c.what;
        EXPECT_EQ(result.output, c.output) << c.what;
    }

    (void)::signal(SIGPIPE, ignoredPipe);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    for (int fd : {leaked[0], leaked[1], given})
        ::close(fd);
}

TEST(ProcessRunner, EndsAProgramPastItsTimeOrWhenCancelled)
{
    ProcessOptions options;
    options.timeoutSeconds = 1;
    ProcessResult result = RunProcess({"/bin/sleep", "30"}, options);
    EXPECT_TRUE(result.timedOut);
    EXPECT_TRUE(WIFSIGNALED(result.status) && WTERMSIG(result.status) == SIGKILL);

    int cancel[2];
    ASSERT_EQ(::pipe2(cancel, O_CLOEXEC), 0);
    ASSERT_EQ(::write(cancel[1], "x", 1), 1);
    ProcessOptions cancelled;
    cancelled.cancelFd = cancel[0];
    result = RunProcess({"/bin/sleep", "30"}, cancelled);
    EXPECT_TRUE(result.cancelled);
    EXPECT_FALSE(result.timedOut);
    ::close(cancel[0]);
    ::close(cancel[1]);

    result = RunProcess({"/nonexistent/program"}, ProcessOptions());
    EXPECT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 127);
}

} // namespace
