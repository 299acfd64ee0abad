// UpdaterHelper: the privileged helper tool on Linux.
//
//   UpdaterHelper [--daemon] [--idle-exit SECONDS] [--label LABEL] [--service-dir DIR] [--config FILE]
//                 [--target DIR] [--public-key FILE] [--state-dir DIR] [--installer PATH]
//
// Serves "run " requests on the service LABEL (default "com.Norvale.UpdaterHelper") in DIR
// (default: /run as root). Any local user may ask: what a request can do is install a package
// that the publisher signed, with the helper's own package installer, into the helper's own target.
// See TrustedInstall.h for the procedure of one request and HelperConfig.h for where the target and
// the key come from. Every request is logged on standard error with the asking uid and pid.
//
// Requests are carried out one at a time on a worker thread, so the service keeps answering pings
// and other clients meanwhile. Stops on SIGTERM, SIGINT or SIGHUP (after the install under way),
// and after SECONDS without a client (default: never in the foreground, 600 with --daemon). In the
// foreground it prints "ready" on standard output once it listens; with --daemon it returns
// (status 0) once the detached helper listens, or fails (status 1) when it could not start.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/OwnPath.h"
#include "interprocess/src/IPCCommon.h"
#include "platform/ipc/linux/UnixService.h"
#include "tools/helper/HelperConfig.h"
#include "tools/helper/HelperRequest.h"
#include "tools/helper/ProductGuard.h"
#include "tools/helper/TrustedInstall.h"

namespace {

using Norvale::Platform::IPC::Dictionary;
using Norvale::Platform::IPC::ServiceHost;
namespace Helper = Norvale::Helper;

constexpr int kConnectionsPerUser = 4;
constexpr long kIdleConnectionSeconds = 30;

std::mutex gLogMutex;

void Log(const std::string& text)
{
    std::lock_guard<std::mutex> lock(gLogMutex);
    std::cerr << "UpdaterHelper[" << ::getpid() << "]: " << text << std::endl;
}

int Usage(const std::string& error)
{
    std::cerr << "UpdaterHelper: " << error << "\n"
              << "usage: UpdaterHelper [--daemon] [--idle-exit SECONDS] [--label LABEL] [--service-dir DIR]\n"
                 "                     [--config FILE] [--target DIR] [--public-key FILE] [--state-dir DIR]\n"
                 "                     [--installer PATH]\n";
    return 2;
}

// The text of a request, for the log: printable ASCII only, and not too long.
std::string Printable(const std::string& text)
{
    std::string out;
    for (char c : text.substr(0, 400))
    {
        out.push_back(c >= 0x20 && c < 0x7f ? c : '?');
    }
    return out;
}

// The package installer: the configured one, else the one shipped beside the helper, else the one
// built with it.
std::string FindInstaller(const Helper::Config& config)
{
    if (!config.installer.empty())
        return Helper::CanonicalProgram(config.installer);
    std::string beside =
        Helper::CanonicalProgram(Norvale::Platform::OwnExecutableDirectory() + "/norvale-pkginstaller");
    if (!beside.empty())
        return beside;
#ifdef NORVALE_PKGINSTALLER_TOOL
    return Helper::CanonicalProgram(NORVALE_PKGINSTALLER_TOOL);
#else
    return std::string();
#endif
}

// Everything the requests need, checked once at start: a helper that cannot serve safely does not
// start at all.
bool Prepare(const Helper::Config& config, Helper::InstallSettings& settings, std::string& error)
{
    const uid_t self = ::geteuid();
    settings.target = Helper::NormalTarget(config.target);
    if (settings.target.empty())
    {
        error = config.target.empty() ? "no install target configured" : "the target must be an absolute path";
        return false;
    }
    // Whoever may change a folder above the target could turn it into a link to anywhere between
    // two installs: root's writes would follow.
    if (settings.target != "/")
    {
        const std::string above = settings.target.substr(0, std::max<std::size_t>(1, settings.target.rfind('/')));
        if (!Helper::TrustedPath(above, self, error))
        {
            error = "install target " + settings.target + ": " + error;
            return false;
        }
    }
    if (!config.publicKey.empty())
    {
        if (!Norvale::Trust::PublicKey::FromBase64(config.publicKey, settings.key, error))
        {
            error = "public key: " + error;
            return false;
        }
    }
    else if (!config.publicKeyFile.empty())
    {
        if (!Helper::TrustedPath(config.publicKeyFile, self, error) ||
            !Norvale::Trust::PublicKey::LoadFile(config.publicKeyFile, settings.key, error))
        {
            error = "public key " + config.publicKeyFile + ": " + error;
            return false;
        }
    }
    else
    {
        error = "no publisher key configured";
        return false;
    }
    settings.installer = FindInstaller(config);
    if (settings.installer.empty())
    {
        error = "no package installer found";
        return false;
    }
    if (!Helper::TrustedPath(settings.installer, self, error))
    {
        error = "package installer: " + error;
        return false;
    }
    settings.stateDir = Helper::NormalTarget(config.stateDir);
    if (settings.stateDir.empty() || settings.stateDir == "/")
    {
        error = "the state folder must be an absolute path";
        return false;
    }
    const std::string parent = settings.stateDir.substr(0, std::max<std::size_t>(1, settings.stateDir.rfind('/')));
    if (!Helper::TrustedPath(parent, self, error))
    {
        error = "state folder: " + error;
        return false;
    }
    return Helper::PrivateFolder(settings.stateDir, self, error) &&
           Helper::PrivateFolder(settings.stateDir + "/staging", self, error) &&
           Helper::PrivateFolder(settings.stateDir + "/versions", self, error);
}

// Install requests, carried out in order on their own thread.
class Worker
{
public:
    Worker(ServiceHost& host, const Helper::InstallSettings& settings) : mHost(host), mSettings(settings)
    {
        mThread = std::thread([this] { Run(); });
    }
    ~Worker() { Stop(); }
    // Lets the install under way finish (and answer), drops what is queued.
    void Stop()
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mStopping = true;
        }
        mWake.notify_all();
        if (mThread.joinable())
            mThread.join();
    }
    void Push(const ServiceHost::Request& request)
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mQueue.push_back(request);
        }
        mWake.notify_all();
    }

private:
    void Run()
    {
        for (;;)
        {
            ServiceHost::Request request;
            {
                std::unique_lock<std::mutex> lock(mMutex);
                mWake.wait(lock, [this] { return mStopping || !mQueue.empty(); });
                if (mStopping)
                    return; // what is queued is dropped: its clients see the helper stop
                request = mQueue.front();
                mQueue.pop_front();
            }
            Handle(request);
        }
    }

    void Handle(const ServiceHost::Request& request)
    {
        const std::string who = "uid " + std::to_string(request.peer.uid) + " pid " + std::to_string(request.peer.pid);
        std::string text;
        std::string answer;
        if (!request.message.GetData(Norvale::IPC::kPropertyMessage, text))
        {
            answer = "refused: no message";
        }
        else
        {
            Log("request from " + who + ": " + Printable(text));
            Helper::HandedFiles files;
            files.mayName = request.peer.uid == 0 || request.peer.uid == ::geteuid();
            request.message.GetFileDescriptor(Norvale::IPC::kPropertyPackage, files.package);
            request.message.GetFileDescriptor(Norvale::IPC::kPropertySignature, files.signature);
            answer = Helper::HandleRunRequest(text, files, mSettings, Helper::RunProgram,
                                              [&who](const std::string& line) { Log(who + ": " + line); });
        }
        Log("answer to " + who + ": " + answer);
        if (request.expectsReply)
        {
            Dictionary reply;
            reply.SetData(Norvale::IPC::kPropertyMessage, answer.data(), answer.size());
            mHost.Reply(request, reply);
        }
    }

    ServiceHost& mHost;
    const Helper::InstallSettings mSettings;
    std::mutex mMutex;
    std::condition_variable mWake;
    std::deque<ServiceHost::Request> mQueue;
    bool mStopping = false;
    std::thread mThread;
};

} // namespace

int main(int argc, char** argv)
{
    const char* pkexecUid = std::getenv("PKEXEC_UID");
    const bool privileged = ::geteuid() == 0;
    if (privileged)
    {
        // Whoever started us chose the environment; the installer must not inherit it.
        Helper::ResetEnvironment();
    }
    ::umask(077);

    Helper::Config config;
    std::string error;
    if (!Helper::ParseOptions(std::vector<std::string>(argv + 1, argv + argc), pkexecUid ? pkexecUid : "", config,
                              error))
    {
        return Usage(error);
    }
    const bool explicitConfig = config.configFile != Helper::kSystemConfigFile;
    if (!Helper::ReadConfigFile(config.configFile, explicitConfig || config.startedByPkexec, config, error))
    {
        std::cerr << "UpdaterHelper: " << error << "\n";
        return 1;
    }
    Helper::InstallSettings settings;
    if (!Prepare(config, settings, error))
    {
        std::cerr << "UpdaterHelper: " << error << "\n";
        return 1;
    }
    // An install cut by a crash or a kill leaves at most a hidden sibling of a product folder.
    Helper::RecoverLeftovers(settings, [](const std::string& line) { Log(line); });

    const std::string directory =
        config.serviceDir.empty() ? Norvale::Platform::IPC::ServiceDirectory(privileged) : config.serviceDir;
    const std::string socketPath = Norvale::Platform::IPC::SocketPathInDirectory(directory, config.label);
    if (socketPath.empty())
    {
        std::cerr << "UpdaterHelper: no usable socket path for " << config.label << " in \"" << directory << "\"\n";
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
    if (config.daemon)
    {
        if (::pipe2(readyPipe, O_CLOEXEC) != 0)
            return 1;
        pid_t child = ::fork();
        if (child < 0)
            return 1;
        if (child > 0)
        {
            ::close(readyPipe[1]);
            char byte = 0;
            ssize_t n;
            do
            {
                n = ::read(readyPipe[0], &byte, 1);
            } while (n < 0 && errno == EINTR);
            return n == 1 && byte == 'R' ? 0 : 1;
        }
        ::close(readyPipe[0]);
        ::setsid();
        if (::chdir("/") != 0)
        {
            _exit(1);
        }
        int devNull = ::open("/dev/null", O_RDWR);
        if (devNull >= 0)
        {
            ::dup2(devNull, STDIN_FILENO);
            ::dup2(devNull, STDOUT_FILENO);
            ::dup2(devNull, STDERR_FILENO);
            if (devNull > STDERR_FILENO)
                ::close(devNull);
        }
    }

    Worker* worker = nullptr;
    ServiceHost::Callbacks callbacks;
    // Every local user may ask: the publisher's signature decides what is installed. No user may
    // take every connection, though, or the others could not ask.
    std::mutex connectionsMutex;
    std::map<uid_t, int> connectionsByUid;
    std::map<uint64_t, uid_t> connectionUids;
    callbacks.accept = [&](const Norvale::Platform::IPC::PeerCredentials& peer) {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        return connectionsByUid[peer.uid] < kConnectionsPerUser;
    };
    callbacks.connected = [&](uint64_t connection, const Norvale::Platform::IPC::PeerCredentials& peer) {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        ++connectionsByUid[peer.uid];
        connectionUids[connection] = peer.uid;
    };
    callbacks.disconnected = [&](uint64_t connection) {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        const auto found = connectionUids.find(connection);
        if (found == connectionUids.end())
            return;
        if (--connectionsByUid[found->second] <= 0)
            connectionsByUid.erase(found->second);
        connectionUids.erase(found);
    };
    callbacks.refused = [](const Norvale::Platform::IPC::PeerCredentials& peer) {
        Log("refused a connection of uid " + std::to_string(peer.uid) + ": too many open");
    };
    callbacks.request = [&worker](ServiceHost&, const ServiceHost::Request& request) { worker->Push(request); };
    ServiceHost host(socketPath, callbacks);
    // A connection that asks nothing is closed, so no one keeps the helper running by holding one.
    host.SetIdlePeriod(config.idleExit > 0 && config.idleExit < kIdleConnectionSeconds
                           ? std::chrono::seconds(config.idleExit)
                           : std::chrono::seconds(kIdleConnectionSeconds));
    Worker work(host, settings);
    worker = &work;
    if (!host.Start(error))
    {
        Log("cannot start: " + error);
        return 1;
    }
    Log("listening at " + socketPath + ", installing into " + settings.target + " with " + settings.installer +
        (pkexecUid ? std::string(", started through pkexec by uid ") + pkexecUid : std::string()));
    if (config.daemon)
    {
        char ready = 'R';
        ssize_t ignored = ::write(readyPipe[1], &ready, 1);
        (void)ignored;
        ::close(readyPipe[1]);
    }
    else
    {
        std::cout << "ready" << std::endl;
    }

    for (;;)
    {
        int signal;
        if (config.idleExit == 0)
        {
            signal = ::sigwaitinfo(&stopSignals, nullptr);
        }
        else
        {
            const auto idleFor = std::chrono::seconds(config.idleExit);
            const auto now = std::chrono::steady_clock::now();
            auto wait = idleFor - (now - host.LastActivity());
            if (host.ConnectionCount() == 0 && wait <= std::chrono::steady_clock::duration::zero())
            {
                Log("idle, stopping");
                break;
            }
            if (host.ConnectionCount() > 0 || wait > std::chrono::seconds(1))
            {
                wait = std::chrono::seconds(1);
            }
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
            timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
            signal = ::sigtimedwait(&stopSignals, nullptr, &timeout);
        }
        if (signal > 0)
        {
            Log(std::string("stopping on ") + ::strsignal(signal));
            break;
        }
    }
    work.Stop();
    host.NotifyTermination();
    host.Stop();
    return 0;
}
