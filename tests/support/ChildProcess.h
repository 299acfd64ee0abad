#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace Norvale {
namespace Test {

// A child program for a test fixture. It gets SIGTERM when the thread that
// started it ends, so a crashed test leaves no server behind; Stop() ends it
// earlier (SIGTERM, then SIGKILL after a bound) and reaps it.
class ChildProcess
{
public:
    // argv[0] is the program's path. stdoutFile/stderrFile: "" keeps the parent's;
    // captureStdout makes the child's standard output readable through ReadLine.
    ChildProcess(const std::vector<std::string>& argv, const std::string& stdoutFile, const std::string& stderrFile,
                 bool captureStdout = false);
    ~ChildProcess();

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return mPid; }
    // Whether it still runs (reaps it when it has ended).
    bool Running();
    int ExitStatus() const { return mStatus; }
    // One line of captured standard output, waiting at most timeoutMs; false on
    // end of output or time-out.
    bool ReadLine(std::string& line, int timeoutMs);
    void Stop();

private:
    pid_t mPid = -1;
    int mStdout = -1;
    int mStatus = -1;
    std::string mPending;
};

// Runs a program to its end (at most timeoutMs, then it is killed); returns its
// exit code, or -1 when it did not exit normally.
int RunProgram(const std::vector<std::string>& argv, const std::string& outputFile, int timeoutMs = 60000);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();
// Whether something accepts TCP connections on 127.0.0.1:port.
bool PortAccepts(int port);
// Whether this machine can bind a TCP socket to [::1]; containers often run
// with IPv6 turned off, and then no server can listen there.
bool Ipv6LoopbackUsable();

} // namespace Test
} // namespace Norvale
