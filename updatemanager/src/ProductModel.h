#pragma once

#include <memory>
#include <string>

#include "updatemanager/src/resources/Downloader.h"
#include "updatemanager/src/resources/Installer.h"
#include "updatemanager/src/resources/ProductDescription.h"

namespace Norvale::UpdateManager {

// One row of the update manager's product table. Copies share the download
// job, so a download started through one copy is seen through every other.
struct ProductModel
{
    // `name` names the download worker in the log ("soft/SKU").
    explicit ProductModel(const std::string& name);

    ProductDescription description;
    Installer installer;
    std::shared_ptr<DownloaderBackgrounder> downloader;

    // While the description points at a delta: the installed version it starts from, and the full
    // image's address, size and checksum it replaced. `from` is empty otherwise.
    struct DeltaChoice
    {
        std::string from;
        std::string permalink;
        uint64_t size = 0;
        std::string checksum;
    };
    DeltaChoice delta;
    // After one failure on the delta path this product takes full images only.
    bool deltaDeclined = false;
    // The fallback came after the delta's install failed: the full image is installed as soon as
    // it is downloaded, since the window asked for the install already.
    bool installAfterFallback = false;
};

} // namespace Norvale::UpdateManager
