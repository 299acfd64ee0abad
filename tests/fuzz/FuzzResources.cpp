// The resources answer as it arrives from the network: parsed, its envelope
// checked, and the kept entry turned into a product description.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>

#include "basictools/CSingleton.h"
#include "basictools/resources.h"
#include "platform/os/OsVersion.h"
#include "updatemanager/src/resources/JsonReader.h"
#include "updatemanager/src/resources/ProductDescription.h"
#include "updatemanager/src/resources/ProductResources.h"

using namespace Norvale::UpdateManager;

namespace {
boost::filesystem::path sFolder;

void RemoveFolder()
{
    boost::system::error_code ignored;
    boost::filesystem::remove_all(sFolder, ignored);
}

// Release notes are written under the resources folder with the SKU in the
// file name; only plain SKUs get a folder, so no input writes outside it.
bool IsPlainSku(const std::string& sku)
{
    if (sku.empty() || sku.size() > 32)
        return false;
    for (const char c : sku)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    sFolder = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("fuzz-resources-%%%%-%%%%");
    boost::filesystem::create_directories(sFolder);
    std::atexit(RemoveFolder);
    Norvale::Platform::OverrideOsVersion(Norvale::Platform::OsVersion{10, 14, 6});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string body(reinterpret_cast<const char*>(data), size);
    boost::property_tree::ptree tree;
    try
    {
        ReadJsonText(body, tree);
    }
    catch (const boost::property_tree::json_parser_error&)
    {
        return 0;
    }

    ProductResources resources(tree);
    if (!resources.IsValidResources())
        return 0;
    // An accepted envelope keeps exactly the first resource.
    const boost::property_tree::ptree& list = tree.get_child("resources");
    if (list.empty() || static_cast<int64_t>(list.size()) != tree.get<int64_t>("total") ||
        list.begin()->second != resources.GetProductProperties())
        abort();

    const boost::property_tree::ptree properties = resources.GetProductProperties();
    const std::string sku = properties.get<std::string>("product_sku", "");
    CSingleton<Norvale::Resources>::getInstance()->resourcesFolder =
        IsPlainSku(sku) ? sFolder.string() + "/" : std::string();

    ProductDescriptionFactory factory;
    ProductDescription description;
    if (factory.Create(sku, "soft", "1.0", properties, description))
    {
        if (description.sku != sku || description.name != properties.get<std::string>("name"))
            abort();
        (void)description.IsOsSupported();
        (void)ProductDescription::StringVersionToInt(description.version);
    }
    // A SKU the entry does not carry is always refused.
    ProductDescription other;
    if (factory.Create(sku + "x", "soft", "1.0", properties, other))
        abort();
    return 0;
}
