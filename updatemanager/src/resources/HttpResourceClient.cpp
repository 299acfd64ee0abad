#include "updatemanager/src/resources/HttpResourceClient.h"

#include <sstream>

#include <boost/property_tree/json_parser.hpp>

#include "basictools/CSingleton.h"
#include "basictools/logger/CLog.h"
#include "updatemanager/src/resources/JsonReader.h"

namespace Norvale::UpdateManager
{
bool HttpResourceClient::Get(const std::string& url,
                             boost::property_tree::ptree& result,
                             std::function<void(double)> /*progress*/)
{
    std::stringstream body(std::ios::in | std::ios::out);
    Setup(url);
    if (!HasSetupSucceeded())
        return false;
    while (HasBytesToRead())
        Read(body);
    if (GetResult() != kResultComplete)
        return false;

    try
    {
        ReadJsonText(body.str(), result);
    }
    catch (const boost::property_tree::json_parser_error& error)
    {
        CSingleton<CLog>::getInstance()->buildLog("web", kLogError, "Invalid json format Response: ", error.what());
        return false;
    }
    return true;
}
} // namespace Norvale::UpdateManager
