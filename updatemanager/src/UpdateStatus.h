#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace Norvale {
namespace UpdateManager {

enum UpdateStatus : int32_t
{
    kUnknown = 0,
    kUpToDate,
    kUpdateNeeded,
    kDownloadInProgress,
    kDownloadPaused,
    kDownloadError,
    kInstallerAvailable,
    kInstallerStart,
    kInstallInProgress,
    kInstallComplete,
    kOsNotSupported,
    kError
};

// Text of a status; any value outside the enumeration gives "<error state unknown>".
std::string ToString(UpdateStatus status);

struct ProductType
{
    static const std::string kSoft;
    static const std::string kFirmware;
    static const std::string kManual;
};

// (SKU, product type), ordered as a pair.
using ProductKey = std::pair<std::string, std::string>;

} // namespace UpdateManager
} // namespace Norvale
