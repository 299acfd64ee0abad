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
};

} // namespace Norvale::UpdateManager
