#pragma once

// The one way this code base starts a program (or a forked body) and waits for it.
//
// The child starts clean whatever the parent holds: default signal handlers and an empty signal
// mask, and no descriptors but the three standard ones and those asked for, so a program started
// by a service never holds its listening socket, its clients or what they handed over.

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace Norvale {
namespace Platform {

struct ProcessOptions
{
    enum class Output
    {
        kInherit, // the parent's standard output
        kNull,
        kStderr, // onto the parent's standard error
        kCapture // into ProcessResult::output
    };
    Output output = Output::kInherit;
    bool stderrToNull = false;
    // Descriptors the child keeps (16 at most): {number in the child (3 or more), descriptor of the
    // parent}.
    std::vector<std::pair<int, int>> keep;
    // Killed (SIGKILL) when the parent dies, the check made after the request so a parent that
    // died in between is not missed.
    bool dieWithParent = false;
    int timeoutSeconds = 0; // 0: wait as long as it runs
    int cancelFd = -1;      // readable: the child is killed
    std::size_t captureLimit = 1u << 20;
};

struct ProcessResult
{
    bool started = false;
    int status = -1; // wait status; -1 when it did not start
    bool timedOut = false;
    bool cancelled = false;
    std::string output;
    int error = 0; // errno when it did not start
};

// Runs argv[0] (an absolute path) with argv and the current environment.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options);

// Forks and runs `body` in the child, which exits with its result. The body runs in a copy of a
// possibly multithreaded process: only async-signal-safe calls.
ProcessResult RunForked(int (*body)(void* context), void* context, const ProcessOptions& options);

// Closes every descriptor from `first` up (what a process inherited and must not hold).
void CloseDescriptorsFrom(int first);

} // namespace Platform
} // namespace Norvale
