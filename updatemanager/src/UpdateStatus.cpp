/*
 * Holds the text for the three product types and turns each UpdateStatus value into the words used
 * in logs and on screen.
 */
#include "updatemanager/src/UpdateStatus.h"

namespace Norvale {
namespace UpdateManager {

const std::string ProductType::kSoft = "soft";
const std::string ProductType::kFirmware = "firmware";
const std::string ProductType::kManual = "manual";

std::string ToString(UpdateStatus status)
{
    // The switch is on the raw int32_t, so a value cast in from outside the enumeration, such as
    // 12 or -1, reaches the default branch and is not treated as an unhandled enumerator.
    switch (static_cast<int32_t>(status))
    {
    case kUnknown:
        return "unknown";
    case kUpToDate:
        return "up-to-date";
    case kUpdateNeeded:
        return "update needed";
    case kDownloadInProgress:
        return "download in progress";
    case kDownloadPaused:
        return "download paused";
    case kDownloadError:
        return "download error";
    case kInstallerAvailable:
        return "installer available";
    case kInstallerStart:
        return "installer start";
    case kInstallInProgress:
        return "install in progress";
    case kInstallComplete:
        return "install complete";
    case kOsNotSupported:
        return "latest update doesn't support this OS";
    case kError:
        return "error";
    // Reached by any integer that names no enumerator.
    default:
        return "<error state unknown>";
    }
}

} // namespace UpdateManager
} // namespace Norvale
