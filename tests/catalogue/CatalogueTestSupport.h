#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "basictools/CSingleton.h"
#include "basictools/logger/CLog.h"

namespace CatalogueTest
{
struct LogLine
{
    std::string category;
    std::string level;
    std::string body;
};

// Enables the given categories at debug level and records every emitted line,
// split into category, level and message body.
class LogCapture : public CLogObserver
{
public:
    explicit LogCapture(std::vector<std::string> categories) : mCategories(std::move(categories))
    {
        CLog* log = CSingleton<CLog>::getInstance();
        for (const auto& category : mCategories)
            log->SetLevel(category, kLogDebug);
        log->SetObserver(this);
    }

    ~LogCapture() override
    {
        CLog* log = CSingleton<CLog>::getInstance();
        log->SetObserver(nullptr);
        for (const auto& category : mCategories)
            log->ClearLevel(category);
    }

    void OnLine(const std::string& line) override
    {
        // "[LOG] elapsed | thread | category | level | body\n"
        std::vector<std::string> fields;
        std::size_t start = 0;
        for (int i = 0; i < 4; ++i)
        {
            const std::size_t bar = line.find(" | ", start);
            if (bar == std::string::npos)
                break;
            fields.push_back(line.substr(start, bar - start));
            start = bar + 3;
        }
        LogLine parsed;
        if (fields.size() == 4)
        {
            parsed.category = Trim(fields[2]);
            parsed.level = Trim(fields[3]);
            parsed.body = line.substr(start);
            if (!parsed.body.empty() && parsed.body.back() == '\n')
                parsed.body.pop_back();
        }
        else
        {
            parsed.body = line;
        }
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.push_back(parsed);
    }

    std::vector<LogLine> Lines() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLines;
    }

    // Lines of the category whose body starts with prefix.
    std::vector<LogLine> Find(const std::string& category, const std::string& prefix) const
    {
        std::vector<LogLine> found;
        for (const auto& line : Lines())
            if (line.category == category && line.body.compare(0, prefix.size(), prefix) == 0)
                found.push_back(line);
        return found;
    }

private:
    static std::string Trim(const std::string& text)
    {
        const std::size_t first = text.find_first_not_of(' ');
        const std::size_t last = text.find_last_not_of(' ');
        return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    }

    std::vector<std::string> mCategories;
    mutable std::mutex mMutex;
    std::vector<LogLine> mLines;
};

// A fresh folder under the system temp folder, removed with its content.
class TempDir
{
public:
    TempDir()
        : mPath(boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("catalogue-%%%%-%%%%-%%%%"))
    {
        boost::filesystem::create_directories(mPath);
    }
    ~TempDir()
    {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(mPath, ignored);
    }
    const boost::filesystem::path& Path() const { return mPath; }

private:
    boost::filesystem::path mPath;
};
} // namespace CatalogueTest
