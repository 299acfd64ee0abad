/*
 * Builds a product row with an empty description and installer and a new download worker named
 * `name`.
 */
#include "updatemanager/src/ProductModel.h"

namespace Norvale::UpdateManager {

ProductModel::ProductModel(const std::string& name)
    : description()
    , installer()
    , downloader(std::make_shared<DownloaderBackgrounder>(name))
{
}

} // namespace Norvale::UpdateManager
