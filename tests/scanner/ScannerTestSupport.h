#pragma once

// Real folders, bundles, definition files and log capture for the scanner tests.

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <ostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>
#include <plist/plist.h>

#include "tests/support/LogCapture.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace ScannerTest {

namespace fs = boost::filesystem;

using Norvale::Test::TempDir;
using Norvale::Test::WriteFile;

enum class PlistFormat
{
    Xml,
    Binary
};

inline const char* Name(PlistFormat format)
{
    return format == PlistFormat::Xml ? "Xml" : "Binary";
}
inline void PrintTo(PlistFormat format, std::ostream* os)
{
    *os << Name(format);
}

inline std::string XmlEscape(const std::string& text)
{
    std::string out;
    for (const char c : text)
    {
        switch (c)
        {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// An information dictionary shaped like the ones real application bundles carry. Without a
// version, the "CFBundleVersion" key is left out.
inline std::string XmlInfoPlist(const std::optional<std::string>& version)
{
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n"
        "<dict>\n"
        "\t<key>CFBundleExecutable</key>\n\t<string>Sample</string>\n"
        "\t<key>CFBundleIdentifier</key>\n\t<string>com.example.sample</string>\n"
        "\t<key>CFBundleShortVersionString</key>\n\t<string>9.9</string>\n";
    if (version)
        xml += "\t<key>CFBundleVersion</key>\n\t<string>" + XmlEscape(*version) + "</string>\n";
    xml += "\t<key>LSMinimumSystemVersion</key>\n\t<string>10.13</string>\n"
           "</dict>\n"
           "</plist>\n";
    return xml;
}

// The same dictionary in the binary format, written by libplist.
inline std::string BinaryInfoPlist(const std::optional<std::string>& version)
{
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "CFBundleExecutable", plist_new_string("Sample"));
    plist_dict_set_item(dict, "CFBundleIdentifier", plist_new_string("com.example.sample"));
    plist_dict_set_item(dict, "CFBundleShortVersionString", plist_new_string("9.9"));
    if (version)
        plist_dict_set_item(dict, "CFBundleVersion", plist_new_string(version->c_str()));
    char* data = nullptr;
    uint32_t length = 0;
    plist_to_bin(dict, &data, &length);
    plist_free(dict);
    if (!data)
        throw std::runtime_error("libplist wrote no binary plist");
    std::string bytes(data, length);
    free(data);
    if (bytes.compare(0, 8, "bplist00") != 0)
        throw std::runtime_error("not a binary plist");
    return bytes;
}

inline std::string InfoPlist(PlistFormat format, const std::optional<std::string>& version)
{
    return format == PlistFormat::Xml ? XmlInfoPlist(version) : BinaryInfoPlist(version);
}

// <parent>/<name> with Contents/Info.plist holding `plistBytes`, and a MacOS folder as real
// bundles have.
inline fs::path MakeBundleWithPlist(const fs::path& parent, const std::string& name, const std::string& plistBytes)
{
    fs::path bundle = parent / name;
    fs::create_directories(bundle / "Contents" / "MacOS");
    WriteFile(bundle / "Contents" / "Info.plist", plistBytes);
    return bundle;
}

inline fs::path MakeBundle(const fs::path& parent, const std::string& name, const std::optional<std::string>& version,
                           PlistFormat format = PlistFormat::Xml)
{
    return MakeBundleWithPlist(parent, name, InfoPlist(format, version));
}

// Sets (or unsets, with nullopt) "HOME" for its lifetime.
class HomeGuard : public Norvale::Test::ScopedEnv
{
public:
    explicit HomeGuard(const std::optional<std::string>& home) : ScopedEnv("HOME", home) {}
};

// Enables the scanner's categories and records every emitted line, split into its fields.
class LogRecorder : public Norvale::Test::LogCapture
{
public:
    LogRecorder() : LogCapture({"update_manager", "timing"}) {}

    // Messages of one category and level, in the order they were logged.
    std::vector<std::string> Messages(const std::string& category, const std::string& level) const
    {
        return Bodies(category, level);
    }

    std::vector<std::string> Messages(const std::string& level) const { return Bodies("update_manager", level); }
};

} // namespace ScannerTest
