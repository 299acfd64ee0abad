#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

namespace Norvale::UpdateManager {
// A delta to the latest release from an earlier one, as the catalogue offers it: the product
// folder (relative to the install target) whose record names the installed version, and the
// delta image's address, size and MD5.
struct DeltaOffer
{
    std::string fromVersion;
    std::string folder;
    std::string permalink;
    uint64_t size = 0;
    std::string checksum;
};

// The latest published release of one product, plus the version installed here.
struct ProductDescription
{
    std::string localVersion;
    std::string name;
    std::string sku;
    std::string type;
    std::string version;
    std::string permalink;
    std::string productPage;
    std::string releaseNotes;
    std::string platformMinVersion;
    std::string platformMaxVersion;
    std::string platformDisplayVersion;
    uint64_t size = 0;
    std::string checksum;
    // Optional; an entry that lacks a field is left out.
    std::vector<DeltaOffer> deltas;

    // "a.b[.c[.d]]" packed as four 16-bit parts, most significant first;
    // 0 for a text that cannot be read as a version.
    static uint64_t StringVersionToInt(const std::string& text);

    // Whether the running OS lies within [platformMinVersion, platformMaxVersion].
    bool IsOsSupported() const;
};

class ProductDescriptionFactory
{
public:
    // Fills `description` from one product entry of the resources answer.
    // False when the entry belongs to another SKU or lacks a required key;
    // never throws.
    virtual bool Create(const std::string& sku, const std::string& type, const std::string& localVersion,
                        const boost::property_tree::ptree& entry, ProductDescription& description);
};
} // namespace Norvale::UpdateManager
