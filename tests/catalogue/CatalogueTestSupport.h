#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "basictools/CSingleton.h"
#include "basictools/logger/CLog.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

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
        LogLine parsed;
        if (!Norvale::Test::SplitLogLine(line, parsed.category, parsed.level, parsed.body))
            parsed.body = line;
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
    std::vector<std::string> mCategories;
    mutable std::mutex mMutex;
    std::vector<LogLine> mLines;
};

// A fresh folder under the system temp folder, removed with its content.
class TempDir : public Norvale::Test::TempDir
{
public:
    TempDir() : Norvale::Test::TempDir("catalogue") {}
};
} // namespace CatalogueTest
