#include "basictools/sharedobject_bundle.h"

#include <cctype>
#include <optional>
#include <stdexcept>
#include <vector>

#include "basictools/stlutils.h"
#include "platform/bundle/BundleInfo.h"

namespace Norvale {

namespace {

// Room for the version text and its terminating zero.
constexpr std::size_t kBundleVersionBufferSize = 30;

// Base-10 number with leading blanks skipped and the longest numeric prefix taken. Throws
// std::invalid_argument when there are no digits (a minus sign included: it would wrap around
// to a huge number) and std::out_of_range when the number does not fit.
unsigned long ToNumber(const std::string& part)
{
    std::string::size_type first = 0;
    while (first < part.size() && std::isspace(static_cast<unsigned char>(part[first])))
        ++first;
    if (first < part.size() && part[first] == '-')
        throw std::invalid_argument("negative version part");
    return std::stoul(part, nullptr, 10);
}

} // namespace

bool SharedObject::GetBundleVersionMac(const std::string& bundlePath, std::string& version)
{
    try
    {
        const std::optional<std::string> text = Platform::GetBundleInfoString(bundlePath, "CFBundleVersion");
        if (!text || text->size() >= kBundleVersionBufferSize)
            return false;

        std::vector<std::string> parts;
        stlutils::tokenize(*text, parts, ".");
        if (parts.size() < 3)
            return false;

        const unsigned long major = ToNumber(parts[0]);
        const unsigned long minor = ToNumber(parts[1]);
        const unsigned long patch = ToNumber(parts[2]);
        version = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);

        if (parts.size() > 3)
            version += "." + std::to_string(ToNumber(parts[3]));
        return true;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

} // namespace Norvale
