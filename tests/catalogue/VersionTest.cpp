/*
 * Tests the version handling behind OS support checks. ProductDescription::StringVersionToInt
 * packs a dotted version into one 64-bit number, and IsOsSupported compares the running OS version
 * with the description's platform bounds. ParseKernelRelease and GetRunningOsVersion supply that
 * version on Linux. The running version can be overridden in process or through an environment
 * variable, so the range rules are tested apart from the host kernel.
 */
#include <sys/utsname.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/os/OsVersion.h"
#include "platform/os/linux/KernelRelease.h"
#include "updatemanager/src/resources/ProductDescription.h"

using Norvale::UpdateManager::ProductDescription;
namespace Platform = Norvale::Platform;

namespace {
constexpr uint64_t V(uint64_t a, uint64_t b, uint64_t c = 0, uint64_t d = 0)
{
    return (a << 48) | (b << 32) | (c << 16) | d;
}

struct VersionRow
{
    const char* text;
    uint64_t expected;
};

TEST(StringVersionToInt, ReadsEveryRowOfTheTable)
{
    // At least two parts are needed, each within 65535 with no spaces, hex or trailing text; a bad
    // part among the first four yields 0, the same as "0.0". A leading "-" wraps modulo 65536: -1
    // becomes 65535, -65535 becomes 1.
    const VersionRow rows[] = {
        {"1.0", V(1, 0)},
        {"2.5.1.1023", V(2, 5, 1, 1023)},
        {"1.2.3", V(1, 2, 3)},
        {"0.0", 0},
        {"00001.0002", V(1, 2)},
        {"65535.65535.65535.65535", UINT64_MAX},
        // Fewer than two parts.
        {"10", 0},
        {"", 0},
        // Unusable parts anywhere in the first four spoil the whole text.
        {"1.2.x", 0},
        {"1..2", 0},
        {".1", 0},
        {"1.", 0},
        {".", 0},
        {"1. 2", 0},
        {" 1.2", 0},
        {"1.2 ", 0},
        {"1.2\n", 0},
        {"1.0x", 0},
        {"65536.0", 0},
        {"1.99999999999999999999", 0},
        {"0x1.0", 0},
        // Parts after the fourth are ignored, whatever they hold.
        {"1.2.3.4.5", V(1, 2, 3, 4)},
        {"1.2.3.4.junk", V(1, 2, 3, 4)},
        // Signs: "+" is skipped, "-" negates modulo 65536; one sign only.
        {"+1.+2", V(1, 2)},
        {"-1.0", V(65535, 0)},
        {"-0.1", V(0, 1)},
        {"-65535.0", V(1, 0)},
        {"-65536.0", 0},
        {"+.1", 0},
        {"-.1", 0},
        {"+-1.0", 0},
        {"--1.0", 0},
    };
    for (const auto& row : rows)
        EXPECT_EQ(ProductDescription::StringVersionToInt(row.text), row.expected) << "text: \"" << row.text << "\"";
}

TEST(StringVersionToInt, OrdersVersionsComponentByComponent)
{
    // Packing makes numeric order follow part order: 9 < 10 in the second part, and a larger first
    // part outweighs all lower parts.
    EXPECT_LT(ProductDescription::StringVersionToInt("1.9"), ProductDescription::StringVersionToInt("1.10"));
    EXPECT_LT(ProductDescription::StringVersionToInt("1.2"), ProductDescription::StringVersionToInt("1.2.0.1"));
    EXPECT_EQ(ProductDescription::StringVersionToInt("1.2"), ProductDescription::StringVersionToInt("1.2.0.0"));
    EXPECT_LT(ProductDescription::StringVersionToInt("9.65535.65535.65535"),
              ProductDescription::StringVersionToInt("10.0"));
}

// Injects the running OS version for one test and restores the real query after.
class OsVersionScope
{
public:
    OsVersionScope(int32_t major, int32_t minor, int32_t patch)
    {
        Platform::OverrideOsVersion(Platform::OsVersion{major, minor, patch});
    }
    // Clearing in the destructor keeps one row's version from leaking into the next.
    ~OsVersionScope() { Platform::ClearOsVersionOverride(); }
};

struct OsRow
{
    int32_t major, minor, patch;
    const char* minVersion;
    const char* maxVersion;
    bool supported;
};

TEST(IsOsSupported, AppliesTheRangeRulesToAnInjectedOsVersion)
{
    // A maximum written in two parts admits every later part, e.g. 10.14.65535 under "10.14",
    // while "10.14.6" stops at patch 6; an OS version of 0.0.0 or with a part above 65535 counts
    // as unreadable.
    const OsRow rows[] = {
        // No bounds at all.
        {10, 13, 0, "", "", true},
        // Lower bound only.
        {10, 11, 6, "10.12", "", false},
        {10, 12, 0, "10.12", "", true},
        {11, 0, 0, "10.12", "", true},
        // Upper bound only: an abbreviated maximum admits all its later parts.
        {10, 14, 6, "", "10.14", true},
        {10, 14, 65535, "", "10.14", true},
        {10, 15, 0, "", "10.14", false},
        {10, 14, 6, "", "10.14.6", true},
        {10, 14, 7, "", "10.14.6", false},
        // Both bounds.
        {10, 13, 2, "10.12", "10.14", true},
        {10, 11, 0, "10.12", "10.14", false},
        {10, 15, 0, "10.12", "10.14", false},
        // An unconvertible maximum refuses every readable OS version; an
        // unconvertible minimum puts no lower bound.
        {10, 14, 6, "", "10.x", false},
        {1, 0, 0, "abc", "", true},
        {1, 0, 0, "abc", "10.14", true},
        // The OS version cannot be read or is unusable: everything is supported.
        {0, 0, 0, "99.0", "1.0", true},
        {65536, 0, 0, "99.0", "1.0", true},
    };
    for (const auto& row : rows)
    {
        OsVersionScope os(row.major, row.minor, row.patch);
        ProductDescription description;
        description.platformMinVersion = row.minVersion;
        description.platformMaxVersion = row.maxVersion;
        EXPECT_EQ(description.IsOsSupported(), row.supported)
            << "OS " << row.major << "." << row.minor << "." << row.patch << " min \"" << row.minVersion << "\" max \""
            << row.maxVersion << "\"";
    }
}

struct ReleaseRow
{
    const char* release;
    int32_t major, minor, patch;
};

TEST(KernelRelease, ReadsTheLeadingVersionNumbers)
{
    // A part ends at its first non-digit and missing parts are 0; text not starting with a digit,
    // or a part too large for int32_t, gives 0.0.0.
    const ReleaseRow rows[] = {
        {"6.1.0-18-amd64", 6, 1, 0},
        {"5.15.153.1-microsoft-standard-WSL2", 5, 15, 153},
        {"6.8.0", 6, 8, 0},
        {"5.10", 5, 10, 0},
        {"5.10-rc1", 5, 10, 0},
        {"4.", 4, 0, 0},
        {"7", 7, 0, 0},
        {"", 0, 0, 0},
        {"linux-6.1", 0, 0, 0},
        {"99999999999.1.1", 0, 0, 0},
    };
    for (const auto& row : rows)
    {
        const Platform::OsVersion version = Platform::ParseKernelRelease(row.release);
        EXPECT_EQ(version.majorVersion, row.major) << row.release;
        EXPECT_EQ(version.minorVersion, row.minor) << row.release;
        EXPECT_EQ(version.patchVersion, row.patch) << row.release;
    }
}

TEST(KernelRelease, RunningVersionComesFromTheKernelOnceTheOverrideIsCleared)
{
    struct utsname names;
    // uname yields the same release text the running-version query parses.
    ASSERT_EQ(uname(&names), 0);
    const Platform::OsVersion expected = Platform::ParseKernelRelease(names.release);
    {
        OsVersionScope os(1, 2, 3);
        EXPECT_EQ(Platform::GetRunningOsVersion().majorVersion, 1);
        EXPECT_EQ(Platform::GetRunningOsVersion().patchVersion, 3);
    }
    const Platform::OsVersion running = Platform::GetRunningOsVersion();
    // A real kernel reports a major version above 0, which catches a query silently returning
    // zeros.
    EXPECT_GT(running.majorVersion, 0) << names.release;
    EXPECT_EQ(running.majorVersion, expected.majorVersion);
    EXPECT_EQ(running.minorVersion, expected.minorVersion);
    EXPECT_EQ(running.patchVersion, expected.patchVersion);
}
TEST(KernelRelease, TheEnvironmentCanStandInForTheKernel)
{
    // GetRunningOsVersion prefers this variable over the kernel release.
    ASSERT_EQ(setenv(Platform::kOsVersionVariable, "10.14.6", 1), 0);
    const Platform::OsVersion injected = Platform::GetRunningOsVersion();
    ProductDescription description;
    description.platformMaxVersion = "10.13";
    // 10.14.6 exceeds the 10.13 maximum, so this checks that the variable also reaches
    // IsOsSupported.
    const bool supported = description.IsOsSupported();
    // Cleared right after the reads, so later tests see the kernel again.
    unsetenv(Platform::kOsVersionVariable);
    EXPECT_EQ(injected.majorVersion, 10);
    EXPECT_EQ(injected.minorVersion, 14);
    EXPECT_EQ(injected.patchVersion, 6);
    EXPECT_FALSE(supported);
}
} // namespace
