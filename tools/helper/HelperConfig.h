#pragma once

// Where the helper's trust comes from: its configuration (root-owned file or the options of whoever
// starts it as root), and the ownership rules for every file and folder it relies on.
//
// A helper started through pkexec is started on a user's request: it then takes nothing from that
// user but the wish to have it running, and reads only the fixed system paths below.

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/linux/TrustedPath.h"

namespace Norvale {
namespace Helper {

using Platform::PrivateFolder;
using Platform::TrustedPath;

inline constexpr const char* kSystemConfigFile = "/etc/norvale/helper.conf";
inline constexpr const char* kSystemStateDir = "/var/lib/norvale";
inline constexpr const char* kDefaultLabel = "com.Norvale.UpdaterHelper";
inline constexpr unsigned long long kDefaultMaxPackageSize = 2ULL << 30;

struct Config
{
    bool daemon = false;
    std::string label = kDefaultLabel;
    std::string serviceDir; // empty: the privileged service directory
    std::string configFile = kSystemConfigFile;
    std::string target;        // the only install target served
    std::string publicKey;     // base64 line of the publisher's Ed25519 key
    std::string publicKeyFile; // or a file holding it
    std::string stateDir = kSystemStateDir;
    std::string installer; // empty: the package installer built with or shipped beside the helper
    long idleExit = -1;    // seconds; -1: never in the foreground, 600 as a daemon
    bool startedByPkexec = false;
    // The largest package staged (bytes), and the free space staging leaves on its file system:
    // reserveBytes, or reservePercent of the file system when set; by default 1 GiB or 5 %,
    // whichever is less.
    unsigned long long maxPackageSize = kDefaultMaxPackageSize;
    unsigned long long reserveBytes = 0;
    unsigned reservePercent = 0;
    bool reserveSet = false;
};

// Parses the command line. `pkexecUid` is the PKEXEC_UID the helper was started with ("" when
// none): such a start accepts only --daemon, --idle-exit and the default label. False with a
// reason for anything else.
bool ParseOptions(const std::vector<std::string>& args, const std::string& pkexecUid, Config& config,
                  std::string& error);

// Reads "key = value" lines ("#" starts a comment) of the configuration file into `config`, where
// the options left a value unset. Keys: target, public-key, public-key-file, state-dir, installer,
// max-package-size (bytes, or with a K, M, G or T suffix) and free-space-reserve (the same, or a
// percentage such as "5%").
// A missing file is no error when `required` is false. The file and every folder above it must
// pass Platform::TrustedPath; unknown keys are errors, so a typo cannot silently drop a setting.
bool ReadConfigFile(const std::string& path, bool required, Config& config, std::string& error);

// An install target as the helper compares it: absolute, without "." or ".." parts, without
// repeated or trailing slashes. "" when `path` is not such a path.
std::string NormalTarget(const std::string& path);

// The free space staging must leave on a file system of `totalBytes` under `config`.
unsigned long long FreeSpaceReserve(const Config& config, unsigned long long totalBytes);

// Replaces the environment with a minimal fixed one (PATH, LANG): nothing the starter had set
// reaches the programs the helper runs.
void ResetEnvironment();

} // namespace Helper
} // namespace Norvale
