#pragma once

// One install request, from the "run " text to the answer: the request must name the helper's own
// package installer and its configured target; the package and its signature are copied into a
// root-owned staging folder, verified there against the publisher's key and checked against the
// last version installed for the product, and only that staged copy is handed to the installer.
// The caller's path is read once, so nothing the caller does afterwards changes what is installed.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tools/trust/Signing.h"

namespace Norvale {
namespace Helper {

struct InstallSettings
{
    std::string target; // NormalTarget form
    Trust::PublicKey key;
    std::string stateDir;  // root-owned 0700, holds "staging" and "versions"
    std::string installer; // canonical path of the package installer
    // The program words a request may give, in NormalTarget form: the installer's path as
    // configured and as resolved at start. A word is compared, never resolved.
    std::vector<std::string> installerWords;
    unsigned long long maxPackageSize = 2ULL << 30;
    unsigned long long reserveBytes = 1ULL << 30; // free space staging leaves on its file system
    int cancelFd = -1;                            // readable: copies under way are given up
};

// Descriptors handed over beside the request (borrowed; -1 when absent). When the package comes
// this way, the path in the command line only names it in the log.
struct HandedFiles
{
    int package = -1;
    int signature = -1;
    // Whether files missing here may be named by path. Root opening a path a user chose would
    // tell that user what exists where the user cannot look, so only a caller who could open
    // anything root can (root itself, or the helper's own uid) may name them.
    bool mayName = false;
};

// Runs argv (argv[0] an absolute path) and returns its wait status, -1 when it could not start.
using ProgramRunner = std::function<int(const std::vector<std::string>&)>;

// The answer to one request text: "ok" once the installer has installed the verified package;
// otherwise "refused: ..." (the request or the package is not acceptable) or "failed: ...".
// `log` hears the reasons. With `installLock`, everything after staging (verification, the version
// check, the install) runs under it, so requests stage side by side and install one at a time.
std::string HandleRunRequest(const std::string& request, const HandedFiles& files, const InstallSettings& settings,
                             const ProgramRunner& run, const std::function<void(const std::string&)>& log,
                             std::mutex* installLock = nullptr);

// The words of an installer command line: [-verboseR|-verbose] -target DIR -pkg FILE, each once.
struct InstallCommand
{
    std::string program;
    std::string target;
    std::string package;
};
bool ParseInstallCommand(const std::vector<std::string>& words, InstallCommand& command, std::string& error);

// The file that records the last version installed of `sku` into `target`.
std::string VersionRecordPath(const std::string& stateDir, const std::string& target, const std::string& sku);

// Copies at most `limit` bytes of `from` into `to` (both open descriptors) in a child process that is
// killed when `seconds` pass or `cancelFd` becomes readable, so a descriptor that never ends or never
// answers (a pipe, a file of a user's own FUSE file system) cannot hold the helper. The child holds
// only those two descriptors and dies with the helper. False with a reason.
bool BoundedCopy(int from, int to, unsigned long long limit, int seconds, std::string& error, int cancelFd = -1);

} // namespace Helper
} // namespace Norvale
