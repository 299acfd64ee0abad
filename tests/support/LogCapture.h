#pragma once

#include "basictools/logger/CLog.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace Norvale {
namespace Test {

// Splits one emitted line, "[LOG] elapsed | thread | category | level | message\n", into
// its category and level (without their padding) and the message (the text given to
// buildLog, without the newline). False when the line does not have that shape.
inline bool SplitLogLine(const std::string& line, std::string& category, std::string& level, std::string& message)
{
    std::size_t bars[4];
    std::size_t from = 0;
    for (auto& bar : bars)
    {
        bar = line.find(" | ", from);
        if (bar == std::string::npos)
            return false;
        from = bar + 3;
    }
    const auto field = [&](std::size_t after, std::size_t before) {
        const std::string text = line.substr(after + 3, before - after - 3);
        const std::size_t end = text.find_last_not_of(' ');
        return end == std::string::npos ? std::string() : text.substr(0, end + 1);
    };
    category = field(bars[1], bars[2]);
    level = field(bars[2], bars[3]);
    message = line.substr(bars[3] + 3);
    if (!message.empty() && message.back() == '\n')
        message.pop_back();
    return true;
}

// Collects every log line while it lives (through the log engine's observer) and
// enables the given categories at debug level; restores no observer afterwards.
class LogCapture : public CLogObserver
{
public:
    explicit LogCapture(const std::vector<std::string>& debugCategories = {})
    {
        for (const auto& category : debugCategories)
            CSingleton<CLog>::getInstance()->SetLevel(category, kLogDebug);
        CSingleton<CLog>::getInstance()->SetObserver(this);
    }
    ~LogCapture() override { CSingleton<CLog>::getInstance()->SetObserver(nullptr); }

    void OnLine(const std::string& line) override
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mLines.push_back(line);
        }
        mCondition.notify_all();
    }

    std::vector<std::string> Lines() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLines;
    }

    // Lines that contain text.
    std::vector<std::string> Matching(const std::string& text) const
    {
        std::vector<std::string> found;
        for (const auto& line : Lines())
            if (line.find(text) != std::string::npos)
                found.push_back(line);
        return found;
    }

    bool Contains(const std::string& text) const { return !Matching(text).empty(); }

    struct Entry
    {
        std::string category;
        std::string level; // "debug", "info", ...
        std::string message;
    };

    // The lines split into category, level and message (the text given to buildLog).
    std::vector<Entry> Entries() const
    {
        std::vector<Entry> entries;
        for (const auto& line : Lines())
        {
            Entry e;
            if (SplitLogLine(line, e.category, e.level, e.message))
                entries.push_back(std::move(e));
        }
        return entries;
    }

    // Messages of one category (all categories when empty).
    std::vector<std::string> Messages(const std::string& category = "") const
    {
        std::vector<std::string> messages;
        for (auto& e : Entries())
            if (category.empty() || e.category == category)
                messages.push_back(std::move(e.message));
        return messages;
    }

    // Whether a message of the category and level is exactly text.
    bool HasMessage(const std::string& category, const std::string& level, const std::string& text) const
    {
        for (const auto& e : Entries())
            if (e.category == category && e.level == level && e.message == text)
                return true;
        return false;
    }

    bool WaitForLine(const std::string& text, std::chrono::milliseconds bound = std::chrono::seconds(10))
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCondition.wait_for(lock, bound, [&] {
            for (const auto& line : mLines)
                if (line.find(text) != std::string::npos)
                    return true;
            return false;
        });
    }

    void Clear()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.clear();
    }

private:
    mutable std::mutex mMutex;
    std::condition_variable mCondition;
    std::vector<std::string> mLines;
};

// One emitted line split into its fields; `body` holds the whole line when it has no fields.
struct LogLine
{
    std::string category;
    std::string level;
    std::string body;
};

// Enables the given categories at debug level while it lives (cleared afterwards) and
// records every emitted line split into its fields.
class ParsedLogCapture : public CLogObserver
{
public:
    explicit ParsedLogCapture(std::vector<std::string> categories) : mCategories(std::move(categories))
    {
        CLog* log = CSingleton<CLog>::getInstance();
        for (const auto& category : mCategories)
            log->SetLevel(category, kLogDebug);
        log->SetObserver(this);
    }

    ~ParsedLogCapture() override
    {
        CLog* log = CSingleton<CLog>::getInstance();
        log->SetObserver(nullptr);
        for (const auto& category : mCategories)
            log->ClearLevel(category);
    }

    ParsedLogCapture(const ParsedLogCapture&) = delete;
    ParsedLogCapture& operator=(const ParsedLogCapture&) = delete;

    void OnLine(const std::string& line) override
    {
        LogLine parsed;
        if (!SplitLogLine(line, parsed.category, parsed.level, parsed.body))
            parsed.body = line;
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.push_back(std::move(parsed));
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

    // Whether a line of the category and level has exactly this body.
    bool Has(const std::string& category, const std::string& level, const std::string& body) const
    {
        for (const auto& line : Lines())
            if (line.category == category && line.level == level && line.body == body)
                return true;
        return false;
    }

    // Bodies of the lines of the category and level, in order.
    std::vector<std::string> Bodies(const std::string& category, const std::string& level) const
    {
        std::vector<std::string> bodies;
        for (const auto& line : Lines())
            if (line.category == category && line.level == level)
                bodies.push_back(line.body);
        return bodies;
    }

    // Every line as "category | level | body", for failure messages.
    std::string Dump() const
    {
        std::string text;
        for (const auto& line : Lines())
            text += line.category + " | " + line.level + " | " + line.body + "\n";
        return text;
    }

    void Clear()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.clear();
    }

private:
    std::vector<std::string> mCategories;
    mutable std::mutex mMutex;
    std::vector<LogLine> mLines;
};

} // namespace Test
} // namespace Norvale
