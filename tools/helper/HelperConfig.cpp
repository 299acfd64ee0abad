/*
 * Turns the helper's command line and configuration file into a Config, and derives values from
 * it. ParseOptions fills in what the starter chose. ReadConfigFile fills only string settings that
 * are still empty, so calling it afterwards lets the options win. The size and reserve keys always
 * come from the file. NormalTarget puts an install path in a fixed form for comparison,
 * FreeSpaceReserve turns the reserve settings into bytes, and ResetEnvironment replaces the
 * process environment.
 */
#include "tools/helper/HelperConfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace Norvale {
namespace Helper {

namespace {

// At most nine digits are allowed, so std::stol can neither overflow nor throw. Signs, blanks and
// empty text are refused.
bool ParseSeconds(const std::string& text, long& value)
{
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::stol(text);
    return true;
}

// "123", "64K", "2G" (powers of 1024); false for anything else or for more than 2^60.
bool ParseSize(const std::string& text, unsigned long long& value)
{
    std::string digits = text;
    unsigned shift = 0;
    if (!digits.empty() && std::strchr("KMGT", digits.back()) != nullptr)
    {
        // The suffix's position in "KMGT" gives the shift: K 10, M 20, G 30, T 40.
        shift = 10 * static_cast<unsigned>(std::strchr("KMGT", digits.back()) - "KMGT" + 1);
        digits.pop_back();
    }
    if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long long number = std::stoull(digits);
    // The bound is checked before shifting, so the shift cannot overflow. "64K" gives 64, within
    // 2^50, and then 65536; "2000000T" exceeds 2^20 and is refused.
    if (number > (1ULL << 60) >> shift)
        return false;
    value = number << shift;
    return true;
}

std::string Trim(const std::string& text)
{
    // Carriage returns count as blanks, so files with CRLF line endings parse.
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return std::string();
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

} // namespace

bool ParseOptions(const std::vector<std::string>& args, const std::string& pkexecUid, Config& config,
                  std::string& error)
{
    config.startedByPkexec = !pkexecUid.empty();
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        const std::string& arg = args[i];
        // --daemon is the only flag without a value. Every other flag takes the next word as its
        // value, even a word that looks like a flag.
        const bool hasValue = i + 1 < args.size();
        if (arg == "--daemon")
        {
            config.daemon = true;
            continue;
        }
        if (!hasValue)
        {
            error = "unknown option or missing value: " + arg;
            return false;
        }
        const std::string& value = args[++i];
        if (arg == "--idle-exit")
        {
            if (!ParseSeconds(value, config.idleExit))
            {
                error = "--idle-exit takes a number of seconds";
                return false;
            }
            continue;
        }
        // --idle-exit was handled above, so a pkexec start may still set it.
        if (config.startedByPkexec && !(arg == "--label" && value == kDefaultLabel))
        {
            // The user who ran pkexec chose these words: none may move the key, the target, the
            // state or the socket away from the fixed system paths.
            error = arg + " is not accepted from a pkexec start";
            return false;
        }
        if (arg == "--label")
        {
            config.label = value;
        }
        else if (arg == "--service-dir")
        {
            config.serviceDir = value;
        }
        else if (arg == "--config")
        {
            config.configFile = value;
        }
        else if (arg == "--target")
        {
            config.target = value;
        }
        else if (arg == "--public-key")
        {
            config.publicKeyFile = value;
        }
        else if (arg == "--state-dir")
        {
            config.stateDir = value;
        }
        else if (arg == "--installer")
        {
            config.installer = value;
        }
        else
        {
            error = "unknown option: " + arg;
            return false;
        }
    }
    // -1 means unset. It becomes 600 seconds for a daemon, otherwise 0.
    if (config.idleExit < 0)
        config.idleExit = config.daemon ? 600 : 0;
    return true;
}

bool ReadConfigFile(const std::string& path, bool required, Config& config, std::string& error)
{
    struct stat info
    {};
    // Only a missing file is skipped, and only when it is not required. Any other lstat failure
    // goes on to the TrustedPath check and the open.
    if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT && !required)
        return true;
    if (!TrustedPath(path, ::geteuid(), error))
    {
        error = "configuration " + path + ": " + error;
        return false;
    }
    std::ifstream in(path);
    if (!in)
    {
        error = "cannot read the configuration " + path;
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line))
    {
        ++number;
        const std::string text = Trim(line);
        if (text.empty() || text[0] == '#')
            continue;
        const auto equal = text.find('=');
        if (equal == std::string::npos)
        {
            error = path + ":" + std::to_string(number) + ": expected key = value";
            return false;
        }
        const std::string key = Trim(text.substr(0, equal));
        const std::string value = Trim(text.substr(equal + 1));
        std::string* slot = nullptr;
        if (key == "max-package-size")
        {
            // This comes only from the file, since no option sets it. Zero is refused.
            if (!ParseSize(value, config.maxPackageSize) || config.maxPackageSize == 0)
            {
                error = path + ":" + std::to_string(number) + ": max-package-size takes a size such as 2G";
                return false;
            }
            continue;
        }
        if (key == "free-space-reserve")
        {
            // Each occurrence resets both forms, so the last line wins and a percentage never
            // mixes with a byte count. "0%" leaves both at zero, which means no reserve.
            config.reserveSet = true;
            config.reservePercent = 0;
            config.reserveBytes = 0;
            long percent = 0;
            if (!value.empty() && value.back() == '%' &&
                ParseSeconds(Trim(value.substr(0, value.size() - 1)), percent) && percent <= 100)
            {
                config.reservePercent = static_cast<unsigned>(percent);
                continue;
            }
            if (!ParseSize(value, config.reserveBytes))
            {
                error = path + ":" + std::to_string(number) + ": free-space-reserve takes a size such as 1G, or 5%";
                return false;
            }
            continue;
        }
        if (key == "target")
        {
            slot = &config.target;
        }
        else if (key == "public-key")
        {
            slot = &config.publicKey;
        }
        else if (key == "public-key-file")
        {
            slot = &config.publicKeyFile;
        }
        else if (key == "state-dir")
        {
            // The default state folder is a value, not "unset": the file may move it.
            if (config.stateDir == kSystemStateDir)
                config.stateDir.clear();
            slot = &config.stateDir;
        }
        else if (key == "installer")
        {
            slot = &config.installer;
        }
        else
        {
            // NOLINTNEXTLINE(performance-inefficient-string-concatenation): built once, then the loop ends
            error = path + ":" + std::to_string(number) + ": unknown key \"" + key + "\"";
            return false;
        }
        // Only an empty slot is filled. A value from the options, or from an earlier line with the
        // same key, is kept.
        if (slot->empty())
            *slot = value;
    }
    // Restores the default when a state-dir line cleared it and gave no value.
    if (config.stateDir.empty())
        config.stateDir = kSystemStateDir;
    return true;
}

std::string NormalTarget(const std::string& path)
{
    if (path.empty() || path[0] != '/')
        return std::string();
    std::string out;
    std::size_t i = 0;
    while (i < path.size())
    {
        // Runs of slashes collapse: "/opt//app/" gives "/opt/app", and "/" alone gives "/". Any
        // "." or ".." part rejects the whole path.
        while (i < path.size() && path[i] == '/')
            ++i;
        if (i >= path.size())
            break;
        const auto end = path.find('/', i);
        const std::string part = path.substr(i, end == std::string::npos ? std::string::npos : end - i);
        if (part == "." || part == "..")
            return std::string();
        out += "/" + part;
        i = end == std::string::npos ? path.size() : end;
    }
    return out.empty() ? "/" : out;
}

unsigned long long FreeSpaceReserve(const Config& config, unsigned long long totalBytes)
{
    if (config.reserveSet)
        return config.reservePercent > 0 ? totalBytes / 100 * config.reservePercent : config.reserveBytes;
    // The default is 5% capped at 1 GiB. A 10 GiB file system gives 10737418240 / 100 * 5 =
    // 536870910 bytes. Past about 20 GiB, the cap applies.
    return std::min(1ULL << 30, totalBytes / 100 * 5);
}

void ResetEnvironment()
{
    ::clearenv();
    ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
    ::setenv("LANG", "C", 1);
}

} // namespace Helper
} // namespace Norvale
