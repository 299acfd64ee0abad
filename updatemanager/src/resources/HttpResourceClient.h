#pragma once

#include <functional>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "updatemanager/src/resources/HttpClient.h"

namespace Norvale::UpdateManager
{
// An HttpClient that fetches one JSON document from the resources service.
class HttpResourceClient : public HttpClient
{
public:
    // GETs `url` and parses the whole body as JSON into `result`. True only when
    // the transfer completed and the body was valid JSON; on false `result` must
    // not be used. `progress` is accepted for callers' convenience and never called.
    bool Get(const std::string& url, boost::property_tree::ptree& result, std::function<void(double)> progress);
};
} // namespace Norvale::UpdateManager
