/*
 * Works out the OS version as three numbers. An override set through OverrideOsVersion comes
 * first, then the UPDATER_OS_VERSION text, then the kernel release from uname; both texts are read
 * by ParseKernelRelease. sOverride is guarded by sOverrideMutex, which is held only while the
 * override is read or changed.
 */
#include "platform/os/OsVersion.h"

#include <sys/utsname.h>

#include <cctype>
#include <cstdlib>
#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/os/linux/KernelRelease.h"

namespace Norvale::Platform {
const char* const kOsVersionVariable = "UPDATER_OS_VERSION";

namespace {
std::mutex sOverrideMutex;
std::optional<OsVersion> sOverride;

// Reads one run of digits at `pos`; false when there is none or it does not fit.
bool ReadNumber(const std::string& text, std::size_t& pos, int32_t& value)
{
    const std::size_t start = pos;
    // Accumulating in 64 bits and checking after each digit keeps the sum from overflowing:
    // "2147483648" fails at its last digit.
    int64_t accumulated = 0;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])))
    {
        accumulated = accumulated * 10 + (text[pos] - '0');
        if (accumulated > INT32_MAX)
            return false;
        ++pos;
    }
    if (pos == start)
        return false;
    value = static_cast<int32_t>(accumulated);
    return true;
}
} // namespace

OsVersion ParseKernelRelease(const std::string& release)
{
    OsVersion version;
    int32_t* const parts[] = {&version.majorVersion, &version.minorVersion, &version.patchVersion};
    std::size_t pos = 0;
    // Example: "6.1.0-18-amd64" gives 6, 1 and 0, stopping before "-"; "5.15" gives {5, 15, 0};
    // "6.x" keeps 6 and leaves minor and patch at 0; "abc" gives all zeros.
    for (std::size_t i = 0; i < 3; ++i)
    {
        if (i > 0)
        {
            if (pos >= release.size() || release[pos] != '.')
                break;
            ++pos;
        }
        int32_t value = 0;
        if (!ReadNumber(release, pos, value))
        {
            if (i == 0)
                return OsVersion{};
            break;
        }
        *parts[i] = value;
    }
    return version;
}

OsVersion GetRunningOsVersion()
{
    {
        std::lock_guard<std::mutex> lock(sOverrideMutex);
        if (sOverride)
            return *sOverride;
    }
    if (const char* injected = std::getenv(kOsVersionVariable))
        return ParseKernelRelease(injected);
    struct utsname names;
    if (uname(&names) != 0)
        return OsVersion{};
    return ParseKernelRelease(names.release);
}

void OverrideOsVersion(const OsVersion& version)
{
    std::lock_guard<std::mutex> lock(sOverrideMutex);
    sOverride = version;
}

void ClearOsVersionOverride()
{
    std::lock_guard<std::mutex> lock(sOverrideMutex);
    sOverride.reset();
}
} // namespace Norvale::Platform
