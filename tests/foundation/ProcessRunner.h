/*
 * Starts a child process with an exact argument list and environment, then gathers what it prints
 * and waits a bounded time for it to end. The child's input comes from /dev/null, and its two
 * output streams arrive through separate pipes. A poll loop reads both pipes until each reaches
 * end of file or the deadline passes, and kills the child on timeout. The child is then reaped,
 * and its status fills RunResult. MinimalEnvironment builds a small environment for such runs.
 */
#pragma once

// Runs a program with a given argv and environment, collects its standard output and
// standard error, and waits for it with a bound. posix_spawn keeps this safe in a threaded test process.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace FoundationTest {

// When started is false no child ran and every other field keeps its default; at most one of
// exitStatus and signal is set from the wait status.
struct RunResult
{
    bool started = false;
    bool timedOut = false;
    int exitStatus = -1; // -1 when it did not exit normally
    int signal = 0;
    std::string out;
    std::string err;
};

inline std::vector<std::string> MinimalEnvironment(const std::string& home)
{
    std::vector<std::string> env{"HOME=" + home, "PATH=/usr/local/bin:/usr/bin:/bin"};
    // Display and sanitizer settings are copied only when the test process has them, so a child
    // can reach the display and keeps sanitizer options.
    for (const char* name : {"DISPLAY", "XAUTHORITY", "TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS"})
    {
        if (const char* value = std::getenv(name))
            env.push_back(std::string(name) + "=" + value);
    }
    return env;
}

inline RunResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                            const std::vector<std::string>& environment,
                            std::chrono::milliseconds timeout = std::chrono::seconds(60))
{
    RunResult result;
    int outFds[2];
    int errFds[2];
    // Both pipes are close-on-exec; the child still gets the write ends because the dup2 onto
    // descriptors 1 and 2 creates copies without that flag.
    if (pipe2(outFds, O_CLOEXEC) != 0)
        return result;
    if (pipe2(errFds, O_CLOEXEC) != 0)
    {
        close(outFds[0]);
        close(outFds[1]);
        return result;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errFds[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (const std::string& entry : environment)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write ends, or reads would never see end of file, since a pipe
    // stays open while any writer holds it.
    close(outFds[1]);
    close(errFds[1]);
    if (rc != 0)
    {
        close(outFds[0]);
        close(errFds[0]);
        return result;
    }
    result.started = true;

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    pollfd pfds[2] = {{outFds[0], POLLIN, 0}, {errFds[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Example: with a 60000 ms timeout and a child that never closes its pipes, left reaches
        // 0, the child is killed and the output read so far is kept.
        if (left.count() <= 0)
        {
            result.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        // A poll timeout or interruption loops back to recompute the time left; the check above
        // ends the loop.
        if (poll(pfds, 2, static_cast<int>(left.count())) <= 0)
            continue;
        for (int i = 0; i < 2; ++i)
        {
            if (pfds[i].fd < 0 || pfds[i].revents == 0)
                continue;
            const ssize_t n = read(pfds[i].fd, buffer, sizeof buffer);
            if (n > 0)
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            else
            {
                // A read of zero (end of file) or an error both retire that stream; the loop ends
                // when both are retired.
                close(pfds[i].fd);
                pfds[i].fd = -1;
                --open;
            }
        }
    }
    for (const pollfd& p : pfds)
        if (p.fd >= 0)
            close(p.fd);

    int status = 0;
    // Retries until the child is reaped, e.g. after an interrupted wait; after a timeout this
    // collects the killed child, so signal is set.
    while (waitpid(pid, &status, 0) < 0)
    {
    }
    if (WIFEXITED(status))
        result.exitStatus = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return result;
}

} // namespace FoundationTest
