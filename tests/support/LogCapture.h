#pragma once

#include "basictools/logger/CLog.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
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

// One emitted line split into its fields; `body` holds the whole line when it has no fields.
struct LogLine
{
    std::string category;
    std::string level;
    std::string body;
};

// The tests' one log observer: records every emitted line, from any thread.
//
// By default it observes the process's log engine while it lives and enables the
// given categories at debug level, putting back the levels it found afterwards.
// A test that runs an engine of its own makes it with kUnattached and hands it
// to that engine's SetObserver itself.
class LogCapture : public CLogObserver
{
public:
    enum Unattached
    {
        kUnattached
    };

    explicit LogCapture(const std::vector<std::string>& debugCategories = {}) : mAttached(true)
    {
        CLog* log = CSingleton<CLog>::getInstance();
        const CLog::LevelMap before = log->GetLevels();
        for (const auto& category : debugCategories)
        {
            const auto found = before.find(category);
            mRestore.emplace_back(category, found == before.end() ? std::nullopt : std::optional(found->second));
            log->SetLevel(category, kLogDebug);
        }
        log->SetObserver(this);
    }

    explicit LogCapture(Unattached) : mAttached(false) {}

    ~LogCapture() override
    {
        if (!mAttached)
            return;
        CLog* log = CSingleton<CLog>::getInstance();
        log->SetObserver(nullptr);
        for (const auto& [category, previous] : mRestore)
        {
            if (previous)
                log->SetLevel(category, *previous);
            else
                log->ClearLevel(category);
        }
    }

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    void OnLine(const std::string& line) override
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mLines.push_back(line);
        }
        mCondition.notify_all();
    }

    // Every line as emitted, newline included.
    std::vector<std::string> Lines() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLines;
    }

    // Every line split into its fields.
    std::vector<LogLine> Parsed() const
    {
        std::vector<LogLine> parsed;
        for (const auto& line : Lines())
        {
            LogLine fields;
            if (!SplitLogLine(line, fields.category, fields.level, fields.body))
                fields.body = line;
            parsed.push_back(std::move(fields));
        }
        return parsed;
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

    // Messages of one category (all categories when empty), in order.
    std::vector<std::string> Messages(const std::string& category = "") const
    {
        std::vector<std::string> messages;
        for (auto& line : Parsed())
            if (category.empty() || line.category == category)
                messages.push_back(std::move(line.body));
        return messages;
    }

    // Messages of one category and level, in order.
    std::vector<std::string> Bodies(const std::string& category, const std::string& level) const
    {
        std::vector<std::string> bodies;
        for (auto& line : Parsed())
            if (line.category == category && line.level == level)
                bodies.push_back(std::move(line.body));
        return bodies;
    }

    // Lines of the category whose message starts with prefix.
    std::vector<LogLine> Find(const std::string& category, const std::string& prefix) const
    {
        std::vector<LogLine> found;
        for (auto& line : Parsed())
            if (line.category == category && line.body.compare(0, prefix.size(), prefix) == 0)
                found.push_back(std::move(line));
        return found;
    }

    // Whether a message of the category and level is exactly text.
    bool HasMessage(const std::string& category, const std::string& level, const std::string& text) const
    {
        for (const auto& line : Parsed())
            if (line.category == category && line.level == level && line.body == text)
                return true;
        return false;
    }

    // Every line as "category | level | message", for failure messages.
    std::string Dump() const
    {
        std::string text;
        for (const auto& line : Parsed())
            text += line.category + " | " + line.level + " | " + line.body + "\n";
        return text;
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
    const bool mAttached;
    // Categories this capture enabled, each with the level it had before (none: disabled).
    std::vector<std::pair<std::string, std::optional<ELogLevel>>> mRestore;
    mutable std::mutex mMutex;
    std::condition_variable mCondition;
    std::vector<std::string> mLines;
};

} // namespace Test
} // namespace Norvale
