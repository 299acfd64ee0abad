// UpdaterHelper: the privileged helper tool on Linux.
//
//   UpdaterHelper [--daemon] [--label LABEL] [--service-dir DIR] [--allow-uid UID]...
//                 [--allow-program PATH]... [--idle-exit SECONDS]
//
// Listens on the service LABEL (default "com.Norvale.UpdaterHelper") in DIR (default: the
// privileged service directory when run as root, else the user's; see platform/ipc/linux/
// UnixService.h) and answers each request "run " + command line with "ok" when the command ran
// and exited with status 0, and with a "refused: ..." or "failed: ..." text otherwise.
//
// Who is served: root, the user the helper runs as, the user who had it started through pkexec
// (PKEXEC_UID, set by pkexec itself) and every --allow-uid. Every other peer is disconnected
// before anything it sent is read.
// What is run: only a plain call of an allowed program with literal arguments (see
// HelperRequest.h), started directly, never through a shell. Allowed: /usr/sbin/installer, the
// package installer built with this project, $UPDATER_TOOLS_DIR/norvale-pkginstaller when that
// setting is present, and every --allow-program.
//
// Stops on SIGTERM, SIGINT or SIGHUP, telling its clients first, and after SECONDS without a
// client (default: never in the foreground, 600 with --daemon). In the foreground it prints
// "ready" on standard output once it listens; with --daemon it returns (status 0) once the
// detached helper listens, or fails (status 1) when it could not start.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/ipc/linux/UnixService.h"
#include "tools/helper/HelperRequest.h"

namespace {

using Norvale::Platform::IPC::Dictionary;
using Norvale::Platform::IPC::PeerCredentials;
using Norvale::Platform::IPC::ServiceHost;

struct Options {
    bool daemon = false;
    std::string label = "com.Norvale.UpdaterHelper";
    std::string serviceDir;
    std::set<uid_t> allowedUids;
    std::vector<std::string> programs;
    long idleExit = -1;
};

std::mutex gLogMutex;

void Log(const std::string& text) {
    std::lock_guard<std::mutex> lock(gLogMutex);
    std::cerr << "UpdaterHelper[" << ::getpid() << "]: " << text << std::endl;
}

bool ParseNumber(const char* text, unsigned long max, unsigned long& value) {
    if (!text || !*text) return false;
    char* end = nullptr;
    errno = 0;
    unsigned long parsed = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || text[0] == '-' || parsed > max) return false;
    value = parsed;
    return true;
}

int Usage() {
    std::cerr << "usage: UpdaterHelper [--daemon] [--label LABEL] [--service-dir DIR] [--allow-uid UID]...\n"
                 "                     [--allow-program PATH]... [--idle-exit SECONDS]\n";
    return 2;
}

// The text of a request, for the log: printable ASCII only, and not too long.
std::string Printable(const std::string& text) {
    std::string out;
    for (char c : text.substr(0, 400)) {
        out.push_back(c >= 0x20 && c < 0x7f ? c : '?');
    }
    return out;
}

std::string OwnDirectory() {
    char path[4096];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) return std::string();
    std::string self(path, static_cast<std::size_t>(n));
    return self.substr(0, self.rfind('/'));
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        unsigned long number = 0;
        if (arg == "--daemon") {
            options.daemon = true;
        } else if (arg == "--label" && next) {
            options.label = argv[++i];
        } else if (arg == "--service-dir" && next) {
            options.serviceDir = argv[++i];
        } else if (arg == "--allow-uid" && ParseNumber(next, 0xfffffffeUL, number)) {
            options.allowedUids.insert(static_cast<uid_t>(number));
            ++i;
        } else if (arg == "--allow-program" && next) {
            options.programs.push_back(argv[++i]);
        } else if (arg == "--idle-exit" && ParseNumber(next, 86400UL * 365, number)) {
            options.idleExit = static_cast<long>(number);
            ++i;
        } else {
            return Usage();
        }
    }
    if (options.idleExit < 0) {
        options.idleExit = options.daemon ? 600 : 0;
    }

    options.allowedUids.insert(0);
    options.allowedUids.insert(::geteuid());
    unsigned long pkexecUid = 0;
    if (ParseNumber(std::getenv("PKEXEC_UID"), 0xfffffffeUL, pkexecUid)) {
        options.allowedUids.insert(static_cast<uid_t>(pkexecUid));
    }

    std::vector<std::string> candidates = {"/usr/sbin/installer"};
#ifdef NORVALE_PKGINSTALLER_TOOL
    candidates.push_back(NORVALE_PKGINSTALLER_TOOL);
#endif
    if (const char* tools = std::getenv("UPDATER_TOOLS_DIR")) {
        if (*tools) candidates.push_back(std::string(tools) + "/norvale-pkginstaller");
    }
    const std::string own = OwnDirectory();
    if (!own.empty()) candidates.push_back(own + "/norvale-pkginstaller");
    std::set<std::string> allowedPrograms;
    for (const auto& candidate : candidates) {
        std::string canonical = Norvale::Helper::CanonicalProgram(candidate);
        if (!canonical.empty()) allowedPrograms.insert(canonical);
    }
    for (const auto& program : options.programs) {
        std::string canonical = Norvale::Helper::CanonicalProgram(program);
        if (canonical.empty()) {
            std::cerr << "UpdaterHelper: --allow-program " << program << " is not an executable file (absolute path)\n";
            return 2;
        }
        allowedPrograms.insert(canonical);
    }

    const bool privileged = ::geteuid() == 0;
    const std::string directory =
        options.serviceDir.empty() ? Norvale::Platform::IPC::ServiceDirectory(privileged) : options.serviceDir;
    const std::string socketPath = Norvale::Platform::IPC::SocketPathInDirectory(directory, options.label);
    if (socketPath.empty()) {
        std::cerr << "UpdaterHelper: no usable socket path for " << options.label << " in \"" << directory << "\"\n";
        return 1;
    }

    // Signals are taken by the main thread only; threads started later inherit the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    ::sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    int readyPipe[2] = {-1, -1};
    if (options.daemon) {
        if (::pipe2(readyPipe, O_CLOEXEC) != 0) return 1;
        pid_t child = ::fork();
        if (child < 0) return 1;
        if (child > 0) {
            ::close(readyPipe[1]);
            char byte = 0;
            ssize_t n;
            do {
                n = ::read(readyPipe[0], &byte, 1);
            } while (n < 0 && errno == EINTR);
            return n == 1 && byte == 'R' ? 0 : 1;
        }
        ::close(readyPipe[0]);
        ::setsid();
        if (::chdir("/") != 0) {
            _exit(1);
        }
        int devNull = ::open("/dev/null", O_RDWR);
        if (devNull >= 0) {
            ::dup2(devNull, STDIN_FILENO);
            ::dup2(devNull, STDOUT_FILENO);
            ::dup2(devNull, STDERR_FILENO);
            if (devNull > STDERR_FILENO) ::close(devNull);
        }
    }

    ServiceHost::Callbacks callbacks;
    callbacks.accept = [&options](const PeerCredentials& peer) { return options.allowedUids.count(peer.uid) > 0; };
    callbacks.refused = [](const PeerCredentials& peer) {
        Log("refused peer uid " + std::to_string(peer.uid) + " pid " + std::to_string(peer.pid));
    };
    callbacks.request = [&allowedPrograms](ServiceHost& host, const ServiceHost::Request& request) {
        std::string text;
        std::string answer;
        if (!request.message.GetData("message", text)) {
            answer = "refused: no message";
        } else {
            Log("request from uid " + std::to_string(request.peer.uid) + " pid " + std::to_string(request.peer.pid) +
                ": " + Printable(text));
            answer = Norvale::Helper::Answer(text, allowedPrograms, Norvale::Helper::RunProgram);
        }
        Log("answer: " + answer);
        if (request.expectsReply) {
            Dictionary reply;
            reply.SetData("message", answer.data(), answer.size());
            host.Reply(request, reply);
        }
    };

    ServiceHost host(socketPath, callbacks);
    std::string error;
    if (!host.Start(error)) {
        Log("cannot start: " + error);
        return 1;
    }
    Log("listening at " + socketPath);
    if (options.daemon) {
        char ready = 'R';
        ssize_t ignored = ::write(readyPipe[1], &ready, 1);
        (void)ignored;
        ::close(readyPipe[1]);
    } else {
        std::cout << "ready" << std::endl;
    }

    for (;;) {
        int signal;
        if (options.idleExit == 0) {
            signal = ::sigwaitinfo(&stopSignals, nullptr);
        } else {
            const auto idleFor = std::chrono::seconds(options.idleExit);
            const auto now = std::chrono::steady_clock::now();
            auto wait = idleFor - (now - host.LastActivity());
            if (host.ConnectionCount() == 0 && wait <= std::chrono::steady_clock::duration::zero()) {
                Log("idle, stopping");
                break;
            }
            if (host.ConnectionCount() > 0 || wait > std::chrono::seconds(1)) {
                wait = std::chrono::seconds(1);
            }
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
            timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
            signal = ::sigtimedwait(&stopSignals, nullptr, &timeout);
        }
        if (signal > 0) {
            Log(std::string("stopping on ") + ::strsignal(signal));
            break;
        }
    }
    host.NotifyTermination();
    host.Stop();
    return 0;
}
