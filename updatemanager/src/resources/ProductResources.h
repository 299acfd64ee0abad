#pragma once

#include <string>

#include <boost/property_tree/ptree.hpp>

namespace Norvale::UpdateManager {
// The envelope of a resources answer ("total" and "resources"); keeps the
// first resource entry once the envelope is accepted.
class ProductResources
{
public:
    explicit ProductResources(boost::property_tree::ptree& response);

    // Checks the envelope and keeps the first resource. Never throws.
    void Init(boost::property_tree::ptree& response);

    bool IsValidResources() const;
    const boost::property_tree::ptree& GetProductProperties() const;

    // "/api/resources/<type>/<sku>/<platform>/<version>", nothing escaped.
    static std::string CreatePath(const std::string& sku, const std::string& type, const std::string& platform,
                                  const std::string& version);

    // Debug dumps to standard output.
    void Show(const std::string& key, const boost::property_tree::ptree& node, int depth) const;
    void Show() const;

private:
    bool mValid = false;
    boost::property_tree::ptree mProductProperties;
};
} // namespace Norvale::UpdateManager
