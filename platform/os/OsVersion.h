#pragma once

#include <cstdint>

// The running operating system's version, as the product catalogue compares it
// against a product's supported range. Each platform supplies its own backend
// (on macOS the three Gestalt selectors, on Linux the kernel release).
namespace Norvale::Platform {
struct OsVersion
{
    int32_t majorVersion = 0;
    int32_t minorVersion = 0;
    int32_t patchVersion = 0;
};

// All three numbers are 0 when the version cannot be read.
// The Linux backend reads the kernel release, or, when the environment variable
// kOsVersionVariable is set, that text instead ("10.14.6"), so that a whole
// updater process can be run against any OS version.
OsVersion GetRunningOsVersion();

extern const char* const kOsVersionVariable; // "UPDATER_OS_VERSION"

// Test seam: until cleared, GetRunningOsVersion() answers `version` instead of
// asking the OS, so every range rule can be exercised on any machine.
void OverrideOsVersion(const OsVersion& version);
void ClearOsVersionOverride();
} // namespace Norvale::Platform
