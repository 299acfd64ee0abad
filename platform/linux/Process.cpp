/*
 * Starts a child by fork and waits for it. Run opens /dev/null and an optional capture pipe, then
 * forks; in the child, StartChild resets signals, rearranges descriptors and then execs argv or
 * calls a body. The parent polls a pidfd for exit, the pipe for output and cancelFd, kills the
 * child on timeout or cancel, then reaps it with waitpid. RunProcess and RunForked only fill in
 * the ChildPlan.
 */
#include "platform/linux/Process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

extern char** environ;

namespace Norvale {
namespace Platform {

namespace {

// Descriptors moved out of the way of the numbers the child asks for.
constexpr int kScratchBase = 100;
// The child keeps its copies in a fixed array so that it allocates nothing after fork; Run refuses
// more entries with EINVAL.
constexpr std::size_t kMaxKept = 16;

// Uses close_range when the kernel offers it. Otherwise it closes each number below the soft
// RLIMIT_NOFILE, or below 65536 when that limit is infinite or unreadable, ignoring errors for
// numbers that are not open.
void CloseRange(int first)
{
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0) == 0)
    {
        return;
    }
#endif
    rlimit limit{};
    const long last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                          ? static_cast<long>(limit.rlim_cur)
                          : 65536L;
    for (long fd = first; fd < last; ++fd)
    {
        ::close(static_cast<int>(fd));
    }
}

// Filled before fork so that the child only reads it: argv set means exec, body set means call it.
struct ChildPlan
{
    pid_t parent = 0;
    int devNull = -1;
    int outWrite = -1; // capture pipe, write end
    const ProcessOptions* options = nullptr;
    // argv for exec, or a body
    char* const* argv = nullptr;
    int (*body)(void*) = nullptr;
    void* context = nullptr;
};

// Async-signal-safe only: the parent may have other threads.
[[noreturn]] void StartChild(const ChildPlan& plan)
{
    struct sigaction standard
    {};
    standard.sa_handler = SIG_DFL;
    // sigaction fails for SIGKILL and SIGSTOP; those failures are ignored.
    for (int signal = 1; signal < NSIG; ++signal)
    {
        ::sigaction(signal, &standard, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const ProcessOptions& options = *plan.options;
    if (options.dieWithParent)
    {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != plan.parent)
        {
            ::_exit(126);
        }
    }
    // Standard descriptors first, then the kept ones, each moved above every number asked for.
    int out = STDOUT_FILENO;
    switch (options.output)
    {
    case ProcessOptions::Output::kInherit:
        break;
    case ProcessOptions::Output::kNull:
        out = plan.devNull;
        break;
    case ProcessOptions::Output::kStderr:
        out = STDERR_FILENO;
        break;
    case ProcessOptions::Output::kCapture:
        out = plan.outWrite;
        break;
    }
    int highest = STDERR_FILENO;
    for (const auto& entry : options.keep)
    {
        highest = entry.first > highest ? entry.first : highest;
    }
    // Each source is copied to a number of at least base, above every target, before any dup2 onto
    // a target, so no target overwrites a source still to be copied. Example: keep {{3, 4}, {4,
    // 3}} swaps two descriptors; dup2(4, 3) done first would lose the parent's 3, but from copies
    // at 100 and up both land right.
    const int base = highest + 1 > kScratchBase ? highest + 1 : kScratchBase;
    const int scratchOut = ::fcntl(out, F_DUPFD, base);
    const int scratchErr =
        options.stderrToNull ? ::fcntl(plan.devNull, F_DUPFD, base) : ::fcntl(STDERR_FILENO, F_DUPFD, base);
    const int scratchIn = ::fcntl(plan.devNull, F_DUPFD, base);
    int scratch[kMaxKept];
    const std::size_t kept = options.keep.size();
    for (std::size_t i = 0; i < kept; ++i)
    {
        scratch[i] = ::fcntl(options.keep[i].second, F_DUPFD, base);
        if (scratch[i] < 0)
        {
            ::_exit(126);
        }
    }
    if (scratchOut < 0 || scratchErr < 0 || scratchIn < 0 || ::dup2(scratchIn, STDIN_FILENO) < 0 ||
        ::dup2(scratchOut, STDOUT_FILENO) < 0 || ::dup2(scratchErr, STDERR_FILENO) < 0)
    {
        ::_exit(126);
    }
    for (std::size_t i = 0; i < kept; ++i)
    {
        if (::dup2(scratch[i], options.keep[i].first) < 0)
        {
            ::_exit(126);
        }
    }
    // Numbers 3 to highest that no entry asked for still hold what the parent had there, so they
    // are closed one by one; CloseRange then drops the scratch copies and everything above.
    for (int fd = STDERR_FILENO + 1; fd <= highest; ++fd)
    {
        bool asked = false;
        for (std::size_t i = 0; i < kept; ++i)
        {
            asked = asked || options.keep[i].first == fd;
        }
        if (!asked)
        {
            ::close(fd);
        }
    }
    CloseRange(highest + 1);
    // A body's return value becomes the exit status; 126 marks a setup failure in the child and
    // 127 a failed execve.
    if (plan.body)
    {
        ::_exit(plan.body(plan.context));
    }
    ::execve(plan.argv[0], plan.argv, environ);
    ::_exit(127);
}

ProcessResult Run(ChildPlan plan, const ProcessOptions& options)
{
    ProcessResult result;
    if (options.keep.size() > kMaxKept)
    {
        result.error = EINVAL;
        return result;
    }
    plan.options = &options;
    plan.parent = ::getpid();
    plan.devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    int pipeFds[2] = {-1, -1};
    if (plan.devNull < 0 || (options.output == ProcessOptions::Output::kCapture && ::pipe2(pipeFds, O_CLOEXEC) != 0))
    {
        result.error = errno;
        if (plan.devNull >= 0)
            ::close(plan.devNull);
        return result;
    }
    plan.outWrite = pipeFds[1];
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        StartChild(plan);
    }
    // errno is saved before the closes below can change it. Closing the parent's write end lets
    // read see end of file once every copy held by the child or its children is closed.
    const int forkError = errno;
    ::close(plan.devNull);
    if (pipeFds[1] >= 0)
        ::close(pipeFds[1]);
    if (pid < 0)
    {
        result.error = forkError;
        if (pipeFds[0] >= 0)
            ::close(pipeFds[0]);
        return result;
    }
    result.started = true;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
    int reading = pipeFds[0];
    // A pidfd becomes readable when the child exits. Without one, exited starts true, so the loop
    // runs only while capturing, and timeout and cancelFd are watched only then.
    bool exited = pidfd < 0; // without a pidfd, wait below for as long as it takes
    while (!exited || reading >= 0)
    {
        pollfd watch[3] = {{pidfd, POLLIN, 0}, {reading, POLLIN, 0}, {options.cancelFd, POLLIN, 0}};
        if (exited)
            watch[0].fd = -1;
        // With no timeout, poll waits forever. Otherwise it waits for the time left: a 3-second
        // timeout with 1200 ms gone gives 1800, and once past the deadline it gives 0, so poll
        // returns 0 at once.
        int wait = -1;
        if (options.timeoutSeconds > 0)
        {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        const int ready = ::poll(watch, 3, wait);
        if (ready < 0 && errno == EINTR)
            continue;
        // ready is 0 only when a finite wait ran out, so it means timeout; otherwise a readable
        // cancelFd means cancel. Either way the child is killed and then reaped below.
        if (ready == 0 || (watch[2].revents & POLLIN))
        {
            result.timedOut = ready == 0;
            result.cancelled = ready != 0;
            ::kill(pid, SIGKILL);
            break;
        }
        if (watch[0].revents)
            exited = true;
        if (reading >= 0 && watch[1].revents)
        {
            char buffer[4096];
            const ssize_t n = ::read(reading, buffer, sizeof(buffer));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
            {
                ::close(reading);
                reading = -1;
            }
            else if (result.output.size() < options.captureLimit)
            {
                // The limit is checked before appending, so output can end up to one 4096-byte
                // read past captureLimit.
                result.output.append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    if (reading >= 0)
        ::close(reading);
    if (pidfd >= 0)
        ::close(pidfd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
    {
        if (errno != EINTR)
        {
            status = -1;
            break;
        }
    }
    result.status = status;
    return result;
}

} // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options)
{
    // execve does not search PATH, so only an absolute argv[0] is accepted; anything else fails
    // with ENOENT before any fork.
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/')
    {
        ProcessResult result;
        result.error = ENOENT;
        return result;
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& word : argv)
        args.push_back(const_cast<char*>(word.c_str()));
    args.push_back(nullptr);
    ChildPlan plan;
    plan.argv = args.data();
    return Run(plan, options);
}

ProcessResult RunForked(int (*body)(void* context), void* context, const ProcessOptions& options)
{
    ChildPlan plan;
    plan.body = body;
    plan.context = context;
    return Run(plan, options);
}

void CloseDescriptorsFrom(int first)
{
    CloseRange(first);
}

} // namespace Platform
} // namespace Norvale
