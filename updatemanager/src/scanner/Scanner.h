#pragma once

#include <map>
#include <string>
#include <utility>

#include <boost/filesystem/path.hpp>
#include <boost/property_tree/ptree.hpp>

#include "updatemanager/src/UpdateStatus.h"
#include "updatemanager/src/scanner/VersionFinder.h"

namespace Norvale {
namespace UpdateManager {

// Finds out which version of each known product is installed on this machine, from the rules
// of a scanner definition file (JSON, root key "scanner") read once at construction.
// Not thread-safe: built and used by its owner's thread.
class Scanner
{
public:
    // Loads the definitions at once; failures are logged, never thrown.
    explicit Scanner(const boost::filesystem::path& definitionFile);

    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    // Every known SKU under the key (SKU, "soft") with the version text found for it.
    std::map<ProductKey, std::string> Scan();
    // (SKU, "soft") and its version text; "not_installed" for an unknown SKU.
    std::pair<ProductKey, std::string> Scan(const std::string& sku);

    bool IsInitialized() const { return mIsInitialized; }
    bool HasDefinition(const std::string& sku) const;

    // Reads a definition file and adds its products; false when it could not be read.
    bool Load(const boost::filesystem::path& definitionFile);
    // Adds (or extends) the SKU's finders from a "rules" node.
    void AddProduct(const std::string& sku, const boost::property_tree::ptree& rules);

private:
    std::map<std::string, VersionFinderSet> mDefinitions;
    bool mIsInitialized = false;
};

} // namespace UpdateManager
} // namespace Norvale
