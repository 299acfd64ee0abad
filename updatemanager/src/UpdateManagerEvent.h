#pragma once

#include <string>

namespace Norvale {
namespace UpdateManager {

// Plain records the update manager sends synchronously to its listeners.

struct ProductListChangedEvent
{};

struct ProductChangedEvent
{
    std::string sku;
    std::string type;
};

struct DownloadProgressEvent
{
    std::string sku;
    std::string type;
    double progress = 0.0;
    bool finished = false;
};

struct InstallFinishedEvent
{
    std::string sku;
    std::string type;
    bool success = false;
};

} // namespace UpdateManager
} // namespace Norvale
