#pragma once

#include "basictools/CSingleton.h"
#include "basictools/logger/CLogBuffers.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

enum ELogLevel
{
    kLogDebug = 0,
    kLogInfo,
    kLogNotice,
    kLogWarning,
    kLogError,
    kLogExcept,
    kLogAssert
};

// Level names as printed in a log line, indexed by ELogLevel.
extern const char* const DicoLog[7];

// Receives every emitted line, on the thread that logged it.
class CLogObserver
{
public:
    virtual ~CLogObserver() = default;
    virtual void OnLine(const std::string& line) = 0;
};

inline void concat(std::ostringstream&) {}

template <typename T, typename... Rest>
void concat(std::ostringstream& stream, const T& value, const Rest&... rest)
{
    stream << value;
    concat(stream, rest...);
}

// Name of the environment variable that enables categories: "category:level,...",
// for example "update_manager:debug,download:info".
extern const char* const kLogLevelsVariable;

class CLog : public CLogBuffers, public CSingleton<CLog>
{
public:
    using LevelMap = std::map<std::string, ELogLevel>;

    CLog();
    virtual ~CLog();

    // Drops the call unless the category is enabled at this level; otherwise formats
    // one line and buffers it in the calling thread's ring without taking a lock.
    template <typename... Args>
    void buildLog(const char* category, ELogLevel level, const Args&... args)
    {
        if (!IsEnabled(category, level))
            return;
        std::ostringstream body;
        concat(body, args...);
        const std::string line = getLogMsg(category, level, body);
        const int count =
            line.size() < static_cast<std::size_t>(kRingSize) ? static_cast<int>(line.size()) : kRingSize - 1;
        WriteDataInBuffer(line.c_str(), count);
        if (CLogObserver* observer = mObserver.load(std::memory_order_acquire))
            observer->OnLine(line);
    }

    std::string getLogMsg(const char* category, ELogLevel level, std::ostringstream& body) const;

    bool IsEnabled(const char* category, ELogLevel level) const;

    // Sets the lowest emitted level of a category; ClearLevel disables it again.
    void SetLevel(const std::string& category, ELogLevel level);
    void ClearLevel(const std::string& category);
    LevelMap GetLevels() const;

    void SetObserver(CLogObserver* observer);

    // Parses "category:level,category:level"; entries that do not parse are returned
    // in `rejected` and left out. Level names are those of DicoLog.
    static LevelMap ParseLevels(const std::string& text, std::vector<std::string>* rejected = nullptr);
    static bool ParseLevelName(const std::string& name, ELogLevel& level);

private:
    void PublishLevels(LevelMap levels);

    std::atomic<CLogObserver*> mObserver{nullptr};
    // The level map is read on every log call from any thread without a lock: it is
    // replaced as a whole (copy, change, publish) and old maps are kept until the
    // engine dies, so a reader never sees a map being changed or freed.
    std::atomic<const LevelMap*> mLevels{nullptr};
    std::vector<std::unique_ptr<const LevelMap>> mLevelHistory;
    mutable std::mutex mLevelMutex;
    std::string mFileName;
    std::fstream mFile;
    std::chrono::system_clock::time_point mStartTime;
};
