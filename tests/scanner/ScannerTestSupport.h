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

#include "basictools/CSingleton.h"
#include "basictools/logger/CLog.h"

namespace ScannerTest {

namespace fs = boost::filesystem;

// A fresh folder under the system temp folder, removed with everything in it.
class TempDir
{
public:
    TempDir() : mPath(fs::temp_directory_path() / fs::unique_path("scanner-test-%%%%-%%%%-%%%%"))
    {
        fs::create_directories(mPath);
    }
    ~TempDir()
    {
        boost::system::error_code ec;
        fs::remove_all(mPath, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& Path() const { return mPath; }

private:
    fs::path mPath;
};

inline void WriteFile(const fs::path& file, const std::string& bytes)
{
    fs::create_directories(file.parent_path());
    std::ofstream out(file.string(), std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
}

enum class PlistFormat
{
    Xml,
    Binary
};

inline const char* Name(PlistFormat format) { return format == PlistFormat::Xml ? "Xml" : "Binary"; }
inline void PrintTo(PlistFormat format, std::ostream* os) { *os << Name(format); }

inline std::string XmlEscape(const std::string& text)
{
    std::string out;
    for (const char c : text)
    {
        switch (c)
        {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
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
    const fs::path bundle = parent / name;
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
class HomeGuard
{
public:
    explicit HomeGuard(const std::optional<std::string>& home)
    {
        if (const char* old = std::getenv("HOME"))
            mOld = old;
        if (home)
            setenv("HOME", home->c_str(), 1);
        else
            unsetenv("HOME");
    }
    ~HomeGuard()
    {
        if (mOld)
            setenv("HOME", mOld->c_str(), 1);
        else
            unsetenv("HOME");
    }
    HomeGuard(const HomeGuard&) = delete;
    HomeGuard& operator=(const HomeGuard&) = delete;

private:
    std::optional<std::string> mOld;
};

struct LogEntry
{
    std::string category;
    std::string level;
    std::string message;
};

// Enables the scanner's categories and records every emitted line, split into its fields.
class LogRecorder : public CLogObserver
{
public:
    LogRecorder()
    {
        CLog* log = CSingleton<CLog>::getInstance();
        log->SetLevel("update_manager", kLogDebug);
        log->SetLevel("timing", kLogDebug);
        log->SetObserver(this);
    }
    ~LogRecorder() override
    {
        CLog* log = CSingleton<CLog>::getInstance();
        log->SetObserver(nullptr);
        log->ClearLevel("update_manager");
        log->ClearLevel("timing");
    }

    void OnLine(const std::string& line) override
    {
        // "[LOG] time | thread | category | level | message\n"
        std::vector<std::string> fields;
        std::string::size_type start = 0;
        for (int i = 0; i < 4; ++i)
        {
            const std::string::size_type bar = line.find(" | ", start);
            if (bar == std::string::npos)
                return;
            fields.push_back(line.substr(start, bar - start));
            start = bar + 3;
        }
        std::string message = line.substr(start);
        if (!message.empty() && message.back() == '\n')
            message.pop_back();
        std::lock_guard<std::mutex> lock(mMutex);
        mEntries.push_back({Trim(fields[2]), Trim(fields[3]), message});
    }

    std::vector<LogEntry> Entries() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEntries;
    }

    // Messages of one category and level, in the order they were logged.
    std::vector<std::string> Messages(const std::string& category, const std::string& level) const
    {
        std::vector<std::string> out;
        for (const LogEntry& e : Entries())
            if (e.category == category && e.level == level)
                out.push_back(e.message);
        return out;
    }

    std::vector<std::string> Messages(const std::string& level) const { return Messages("update_manager", level); }

    void Clear()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mEntries.clear();
    }

private:
    static std::string Trim(const std::string& text)
    {
        const std::string::size_type end = text.find_last_not_of(' ');
        return end == std::string::npos ? std::string() : text.substr(0, end + 1);
    }

    mutable std::mutex mMutex;
    std::vector<LogEntry> mEntries;
};

}  // namespace ScannerTest
