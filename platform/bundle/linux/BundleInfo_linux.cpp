/*
 * Reads one text value from a bundle's Contents/Info.plist. The file is size-checked and read
 * whole into memory, then libplist parses it in whichever of binary or XML form it holds. The key
 * is looked up in the root dictionary, and every failure, thrown or returned, becomes an empty
 * optional.
 */
#include "platform/bundle/BundleInfo.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include <boost/filesystem.hpp>
#include <plist/plist.h>

namespace Norvale {
namespace Platform {

namespace {

// Real information dictionaries are a few kilobytes; anything this large is not one, and the
// parser takes a 32-bit length.
constexpr std::uintmax_t kMaxInfoPlistSize = std::uintmax_t{8} * 1024 * 1024;

// Lets a unique_ptr own a parsed plist tree; the null check covers a parse that produced nothing.
struct PlistDeleter
{
    void operator()(plist_t node) const
    {
        if (node)
            plist_free(node);
    }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

bool ReadSmallFile(const boost::filesystem::path& file, std::vector<char>& bytes)
{
    boost::system::error_code ec;
    if (!boost::filesystem::is_regular_file(file, ec) || ec)
        return false;
    const std::uintmax_t size = boost::filesystem::file_size(file, ec);
    // An empty file is refused here, and the cap keeps the later cast of the size to 32 bits
    // exact.
    if (ec || size == 0 || size > kMaxInfoPlistSize)
        return false;

    std::ifstream in(file.string(), std::ios::binary);
    if (!in)
        return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Checked again after reading because the file can change between the size query and the read.
    return !in.bad() && !bytes.empty() && bytes.size() <= kMaxInfoPlistSize;
}

} // namespace

std::optional<std::string> GetBundleInfoString(const std::string& bundlePath, const std::string& key)
{
    try
    {
        if (bundlePath.empty())
            return std::nullopt;

        std::vector<char> bytes;
        if (!ReadSmallFile(boost::filesystem::path(bundlePath) / "Contents" / "Info.plist", bytes))
            return std::nullopt;

        // Binary or XML, whichever the file holds.
        plist_t raw = nullptr;
        // The return value is not inspected: a failed parse leaves raw null, which the next check
        // turns into nothing.
        plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
        PlistPtr root(raw);
        if (!root || plist_get_node_type(root.get()) != PLIST_DICT)
            return std::nullopt;

        plist_t value = plist_dict_get_item(root.get(), key.c_str());
        if (!value || plist_get_node_type(value) != PLIST_STRING)
            return std::nullopt;

        char* text = nullptr;
        plist_get_string_val(value, &text);
        if (!text)
            return std::nullopt;
        // libplist hands over a string the caller must free(), so it is copied before being
        // released.
        std::string result(text);
        free(text);
        return result;
    }
    catch (...)
    {
        return std::nullopt;
    }
}

} // namespace Platform
} // namespace Norvale
