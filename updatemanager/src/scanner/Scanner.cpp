/*
 * Builds a map from SKU to a VersionFinderSet out of a JSON definition file and answers version
 * queries from it. Load reads the file, walks the "scanner" node and hands each entry's "rules"
 * node to AddProduct, which turns each rule into a file or registry finder. Scan then asks each
 * SKU's set for its version. Loading happens in the constructor, whose result IsInitialized
 * reports. Load and AddProduct can also be called later; they add to the same map, and a repeated
 * SKU extends its earlier set.
 */
#include "updatemanager/src/scanner/Scanner.h"

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/json_parser.hpp>

#include "basictools/CTiming.h"
#include "basictools/logger/CLog.h"
#include "updatemanager/src/resources/JsonReader.h"

namespace Norvale {
namespace UpdateManager {

namespace {

// Log category of every line this file writes.
const char* const kCategory = "update_manager";

// Each byte of the rule's text becomes one wide character.
std::wstring Widen(const std::string& text)
{
    std::wstring wide;
    wide.reserve(text.size());
    for (const char c : text)
        wide.push_back(static_cast<wchar_t>(static_cast<signed char>(c)));
    return wide;
}

} // namespace

Scanner::Scanner(const boost::filesystem::path& definitionFile)
{
    // Failures inside Load are logged there, so construction always succeeds; callers check
    // IsInitialized.
    mIsInitialized = Load(definitionFile);
}

bool Scanner::Load(const boost::filesystem::path& definitionFile)
{
    namespace fs = boost::filesystem;
    namespace pt = boost::property_tree;
    CLog* log = CSingleton<CLog>::getInstance();

    if (!definitionFile.empty())
    {
        try
        {
            // The existence check runs only for a non-empty path. A missing file comes back as
            // file_not_found, and other status errors that throw are caught below.
            const fs::file_type type = fs::status(definitionFile).type();
            if (type == fs::file_not_found || type == fs::status_error)
            {
                log->buildLog(kCategory, kLogWarning,
                              "Could not find scanner definition file: ", definitionFile.string());
                return false;
            }
        }
        catch (const fs::filesystem_error&)
        {
            return false;
        }
    }

    pt::ptree root;
    try
    {
        ReadJsonFile(definitionFile.string(), root);
    }
    catch (const pt::json_parser_error& e)
    {
        log->buildLog(kCategory, kLogError, " Caught exception while parsing json file ", definitionFile.string(), ": ",
                      e.what());
        return false;
    }
    catch (const std::exception& e)
    {
        // Not a parser complaint (say, memory): the file was still not read.
        log->buildLog(kCategory, kLogError, " Caught exception while parsing json file ", definitionFile.string(), ": ",
                      e.what());
        return false;
    }

    // A pointer, because the child can only be bound inside the try.
    const pt::ptree* products = nullptr;
    try
    {
        products = &root.get_child("scanner");
    }
    catch (const pt::ptree_error& e)
    {
        log->buildLog(kCategory, kLogError, "'scanner' node not found in scanner definition file: ", e.what());
        // Returns true: the file was read but lists no products, so the scanner counts as
        // initialized with no definitions.
        return true;
    }

    for (const pt::ptree::value_type& product : *products)
    {
        // The name is declared outside the try so that the warning can name the product. It stays
        // empty when "name" is the missing key.
        std::string name;
        try
        {
            name = product.second.get<std::string>("name");
            const std::string sku = product.second.get<std::string>("sku");
            const pt::ptree& rules = product.second.get_child("rules");
            // A missing "name", "sku" or "rules" throws from get or get_child and skips only this
            // entry.
            AddProduct(sku, rules);
        }
        catch (const pt::ptree_error& e)
        {
            log->buildLog(kCategory, kLogWarning, "Bad scanner definition for product '", name, "': ", e.what());
        }
        catch (const std::exception& e)
        {
            // Anything else an entry can throw must not cost the other entries.
            log->buildLog(kCategory, kLogWarning, "Bad scanner definition for product '", name, "': ", e.what());
        }
    }
    return true;
}

void Scanner::AddProduct(const std::string& sku, const boost::property_tree::ptree& rules)
{
    CLog* log = CSingleton<CLog>::getInstance();

    for (const boost::property_tree::ptree::value_type& rule : rules)
    {
        // Each rule is an object whose first child holds the rule type as its key and the argument
        // as its value, e.g. {"file": "PATH"}. A rule with no child has nothing to read and is
        // skipped.
        if (rule.second.empty())
            continue;

        const std::string& type = rule.second.front().first;
        const boost::property_tree::ptree& value = rule.second.front().second;

        std::unique_ptr<VersionFinder> finder;
        if (type == "file")
        {
            finder = std::make_unique<FileVersionFinder>(value.data());
        }
        else if (type == "regkey")
        {
            // A regkey value is an array of two or three strings: the key, the value name and an
            // optional extra, which is empty when left out.
            if (value.size() == 2 || value.size() == 3)
            {
                auto it = value.begin();
                const std::wstring key = Widen((it++)->second.data());
                const std::wstring valueName = Widen((it++)->second.data());
                // After two increments the iterator is on the third string or at the end.
                const std::wstring extra = it != value.end() ? Widen(it->second.data()) : std::wstring();
                finder = std::make_unique<RegKeyVersionFinder>(key, valueName, extra);
            }
            else
            {
                log->buildLog(kCategory, kLogWarning, "Missing a string in RegkeyVersionFinder definition in json '",
                              type, "'");
                log->buildLog(kCategory, kLogWarning, "Could not add Unknown Rule '", type, "'");
            }
        }
        else
        {
            log->buildLog(kCategory, kLogWarning, "Could not add Unknown Rule '", type, "'");
        }

        // Only rules that produced a finder are kept; unknown types and short regkey arrays add
        // nothing.
        if (finder)
            mDefinitions[sku].Add(std::move(finder));
    }

    // Creates the SKU's set even when no rule made a finder: the product is still known.
    log->buildLog(kCategory, kLogInfo, mDefinitions[sku].Size(), " scan rules to find ", sku);
}

std::map<ProductKey, std::string> Scanner::Scan()
{
    CTiming timing("Complete Scan", true);
    CSingleton<CLog>::getInstance()->buildLog(kCategory, kLogInfo, "Complete Scan");

    std::map<ProductKey, std::string> versions;
    for (const auto& definition : mDefinitions)
    {
        std::string version;
        bool installed = false;
        // The installed flag goes unused: the version text alone tells a found version from
        // "unknown" and "not_installed".
        definition.second.Get(version, installed);
        // Every SKU is filed under ProductType::kSoft.
        versions[ProductKey(definition.first, ProductType::kSoft)] = version;
    }
    return versions;
}

std::pair<ProductKey, std::string> Scanner::Scan(const std::string& sku)
{
    CLog* log = CSingleton<CLog>::getInstance();
    log->buildLog(kCategory, kLogInfo, "Searching for ", sku);

    // Starts at not_installed, so an unknown SKU is reported that way; for a known SKU, Get
    // overwrites it.
    std::pair<ProductKey, std::string> result(ProductKey(sku, ProductType::kSoft), VersionFinder::kNotInstalled);
    const auto definition = mDefinitions.find(sku);
    if (definition != mDefinitions.end())
    {
        bool installed = false;
        definition->second.Get(result.second, installed);
    }

    log->buildLog(kCategory, kLogInfo, "Found ", sku, "/", result.second);
    return result;
}

bool Scanner::HasDefinition(const std::string& sku) const
{
    return mDefinitions.count(sku) != 0;
}

} // namespace UpdateManager
} // namespace Norvale
