/*
 * Starts a test's helper program with fork and execv and tracks it until it ends, optionally with
 * its standard output on a pipe. Running polls waitpid without blocking and stores the exit status
 * once it reaps the child; Stop, ExitStatus and RunProgram all depend on that. ReadLine buffers
 * pipe data in mPending and hands it out one line at a time. Stop sends SIGTERM and polls Running,
 * then sends SIGKILL after five seconds; the destructor calls it before closing the pipe. The free
 * functions probe loopback TCP sockets for fixtures.
 */
#include "tests/support/ChildProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace Norvale {
namespace Test {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& stdoutFile,
                           const std::string& stderrFile, bool captureStdout)
{
    // execv needs an array that ends in a null pointer. The pointers borrow argv's strings, which
    // the forked child still holds until exec replaces it.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int pipeFds[2] = {-1, -1};
    // O_CLOEXEC keeps both pipe ends out of the exec'd program and out of later children. The copy
    // that dup2 makes on descriptor 1 does not carry the flag, so standard output stays open.
    if (captureStdout && ::pipe2(pipeFds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // Taken before fork so the child can compare it with getppid.
    const pid_t parent = ::getpid();

    mPid = ::fork();
    if (mPid < 0)
        throw std::runtime_error("fork failed");
    if (mPid == 0)
    {
        // Only async-signal-safe calls from here to exec.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl ran, the death signal would never come. By then the
        // child has a new parent, so it exits with 127.
        if (::getppid() != parent)
            ::_exit(127);
        // Capture takes precedence over stdoutFile. If open fails, the child keeps the parent's
        // stream.
        if (captureStdout)
            ::dup2(pipeFds[1], 1);
        else if (!stdoutFile.empty())
        {
            const int fd = ::open(stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0)
                ::dup2(fd, 1);
        }
        if (!stderrFile.empty())
        {
            const int fd = ::open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0)
                ::dup2(fd, 2);
        }
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    // The parent must close its write end, or read would never see end of file after the child
    // exits and ReadLine could only end by time-out.
    if (captureStdout)
    {
        ::close(pipeFds[1]);
        mStdout = pipeFds[0];
    }
}

ChildProcess::~ChildProcess()
{
    Stop();
    if (mStdout >= 0)
        ::close(mStdout);
}

bool ChildProcess::Running()
{
    // mPid is -1 once the child has been reaped, so later calls return false without calling
    // waitpid.
    if (mPid <= 0)
        return false;
    int status = 0;
    // r == 0 means the child still runs. r == -1 also reports "not running", but leaves mPid and
    // mStatus as they were.
    const pid_t r = ::waitpid(mPid, &status, WNOHANG);
    if (r == mPid)
    {
        mStatus = status;
        mPid = -1;
        return false;
    }
    return r == 0;
}

bool ChildProcess::ReadLine(std::string& line, int timeoutMs)
{
    // A single deadline covers all partial reads, so several short reads cannot stretch the wait
    // past timeoutMs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        // Buffered lines come out first, even after a time-out or end of output. Example: a read
        // of "PORT 41\nX" returns "PORT 41" and keeps "X" for the next call.
        const std::size_t eol = mPending.find('\n');
        if (eol != std::string::npos)
        {
            line = mPending.substr(0, eol);
            mPending.erase(0, eol + 1);
            return true;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 || mStdout < 0)
            return false;
        pollfd p{mStdout, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        // After a signal, the loop recomputes the time left and polls again.
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        char buffer[512];
        const ssize_t n = ::read(mStdout, buffer, sizeof buffer);
        // On end of output or a read error, text without a trailing newline stays in mPending.
        if (n <= 0)
            return false;
        mPending.append(buffer, static_cast<std::size_t>(n));
    }
}

void ChildProcess::Stop()
{
    if (mPid <= 0)
        return;
    ::kill(mPid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Running reaps the child once SIGTERM ends it, which sets mPid to -1 and ends the loop.
    while (Running())
    {
        if (std::chrono::steady_clock::now() >= deadline)
        {
            ::kill(mPid, SIGKILL);
            int status = 0;
            ::waitpid(mPid, &status, 0);
            mStatus = status;
            mPid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

int RunProgram(const std::vector<std::string>& argv, const std::string& outputFile, int timeoutMs)
{
    // Both standard output and standard error go to outputFile.
    ChildProcess child(argv, outputFile, outputFile);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (child.Running())
    {
        // The child object is destroyed on return, and its destructor stops the still-running
        // program.
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const int status = child.ExitStatus();
    // A child ended by a signal yields -1, like a time-out.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick an unused port, which getsockname reads back. The socket is
    // closed before returning, so another process may take the port.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        ::close(fd);
        throw std::runtime_error("cannot find a free port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

bool Ipv6LoopbackUsable()
{
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = 0;
    // Only bind is tried, so the result says nothing about whether a listener could accept
    // connections.
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

bool PortAccepts(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    // connect succeeds only if something listens on the port.
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

} // namespace Test
} // namespace Norvale
