/*
 * Checks the envelope of a resources answer and keeps the first entry of its "resources" list for
 * later reading. Construction runs Init. Callers must check IsValidResources before relying on
 * GetProductProperties, which returns an empty tree when the envelope was refused.
 */
#include "updatemanager/src/resources/ProductResources.h"

#include <cstdint>
#include <iostream>

#include "basictools/CSingleton.h"
#include "basictools/logger/CLog.h"

namespace Norvale::UpdateManager {
namespace {
constexpr const char* kLogCategory = "update_manager";
}

ProductResources::ProductResources(boost::property_tree::ptree& response)
{
    Init(response);
}

void ProductResources::Init(boost::property_tree::ptree& response)
{
    try
    {
        // Both keys are required: a missing key or a non-integer "total" throws and is caught
        // below, leaving mValid false.
        const int32_t total = response.get<int32_t>("total");
        const boost::property_tree::ptree resources = response.get_child("resources");
        const int32_t count = static_cast<int32_t>(resources.size());
        // The envelope is accepted only when the list is non-empty and its length equals "total";
        // only the first child is then kept, even if there are several.
        if (count == 0)
        {
            CSingleton<CLog>::getInstance()->buildLog(kLogCategory, kLogWarning, "Resource is empty");
        }
        else if (count == total)
        {
            mValid = true;
            mProductProperties = resources.begin()->second;
        }
        else
        {
            CSingleton<CLog>::getInstance()->buildLog(kLogCategory, kLogError, "Invalid resources: ", "got ", count,
                                                      " while ", "total indicates ", total);
        }
    }
    catch (const std::exception& error)
    {
        CSingleton<CLog>::getInstance()->buildLog(kLogCategory, kLogError, "Error in resource parsing: ", error.what());
    }
    catch (...)
    {
        CSingleton<CLog>::getInstance()->buildLog(kLogCategory, kLogError, "Unknown error in resource parsing");
    }
}

bool ProductResources::IsValidResources() const
{
    return mValid;
}

const boost::property_tree::ptree& ProductResources::GetProductProperties() const
{
    return mProductProperties;
}

std::string ProductResources::CreatePath(const std::string& sku, const std::string& type, const std::string& platform,
                                         const std::string& version)
{
    // For type "app", sku "X1", platform "mac" and version "2.0" this gives
    // "/api/resources/app/X1/mac/2.0".
    return "/api/resources/" + type + "/" + sku + "/" + platform + "/" + version;
}

void ProductResources::Show(const std::string& key, const boost::property_tree::ptree& node, int depth) const
{
    // One space of indent per level; a negative depth is treated as 0.
    const std::string indent(depth > 0 ? static_cast<std::size_t>(depth) : 0, ' ');
    std::cout << indent << "+" << key << " : " << node.data() << " {\n";
    for (const auto& child : node)
        Show(child.first, child.second, depth + 1);
    std::cout << indent << "}\n";
}

void ProductResources::Show() const
{
    Show("", mProductProperties, 0);
}
} // namespace Norvale::UpdateManager
