/*
 * Implements the log engine. The constructor reads category levels from the environment and starts
 * the writer thread. buildLog checks IsEnabled, formats with getLogMsg and then hands the line to
 * the ring buffers. Levels live in a map that is never changed once published, behind an atomic
 * pointer. SetLevel and ClearLevel copy it, change the copy and publish it through PublishLevels.
 */
#include "basictools/logger/CLog.h"

#include "basictools/stlutils.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <iostream>

const char* const DicoLog[7] = {"debug", "info", "notice", "warning", "error", "except", "assert"};

const char* const kLogLevelsVariable = "UPDATER_LOG";

CLog::CLog()
{
    std::vector<std::string> rejected;
    const char* env = std::getenv(kLogLevelsVariable);
    // An unset variable publishes an empty map, so IsEnabled is false for every category until
    // SetLevel adds one.
    PublishLevels(env != nullptr ? ParseLevels(env, &rejected) : LevelMap());
    for (const std::string& entry : rejected)
        // NOLINTNEXTLINE(cert-err33-c): a warning that cannot be written has nowhere else to go
        std::fprintf(stderr, "%s: ignored entry \"%s\" (expected category:level)\n", kLogLevelsVariable, entry.c_str());

    // Clears the error state of both standard output streams before the first write.
    std::cout.clear();
    std::clearerr(stdout);
    WriteToStdout(std::string("#### Log engine initialization.\n"));
    mStartTime = std::chrono::system_clock::now();
    StartWorkingThread();
}

CLog::~CLog()
{
    // Stopping the writer first lets its last pass drain the buffered lines before the closing
    // message is written.
    StopWorkingThread();
    WriteToStdout(std::string("#### Log engine destruction.\n"));
    mFile.close();
}

std::string CLog::getLogMsg(const char* category, ELogLevel level, std::ostringstream& body) const
{
    // Milliseconds since construction, truncated from microseconds: 2,499 µs prints as 2.
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now() - mStartTime).count() /
        1000;
    const int index = static_cast<int>(level);
    const char* levelName = (index >= 0 && index < 7) ? DicoLog[index] : "";
    std::ostringstream line;
    line << std::left << "[LOG] " << std::setw(6) << static_cast<long long>(elapsed) << " | " << std::setw(5)
         << reinterpret_cast<const void*>(pthread_self()) // NOLINT(performance-no-int-to-ptr): shown as an address
         << " | " << std::setw(15) << category << " | " << std::setw(6) << levelName << " | " << body.str() << "\n";
    return line.str();
}

bool CLog::IsEnabled(const char* category, ELogLevel level) const
{
    const LevelMap* levels = mLevels.load(std::memory_order_acquire);
    if (levels == nullptr || levels->empty() || category == nullptr)
        return false;
    const auto found = levels->find(category);
    // A level passes at or above its category's threshold. With "download:info", kLogWarning
    // passes and kLogDebug does not; a category missing from the map is off.
    return found != levels->end() && level >= found->second;
}

void CLog::PublishLevels(LevelMap levels)
{
    std::lock_guard<std::mutex> lock(mLevelMutex);
    // Every published map stays in mLevelHistory for the engine's lifetime, so a reader holding an
    // older pointer still reads valid memory.
    mLevelHistory.push_back(std::make_unique<const LevelMap>(std::move(levels)));
    mLevels.store(mLevelHistory.back().get(), std::memory_order_release);
}

void CLog::SetLevel(const std::string& category, ELogLevel level)
{
    LevelMap levels = GetLevels();
    levels[category] = level;
    PublishLevels(std::move(levels));
}

void CLog::ClearLevel(const std::string& category)
{
    LevelMap levels = GetLevels();
    levels.erase(category);
    PublishLevels(std::move(levels));
}

CLog::LevelMap CLog::GetLevels() const
{
    std::lock_guard<std::mutex> lock(mLevelMutex);
    const LevelMap* levels = mLevels.load(std::memory_order_acquire);
    return levels != nullptr ? *levels : LevelMap();
}

void CLog::SetObserver(CLogObserver* observer)
{
    mObserver.store(observer, std::memory_order_release);
}

bool CLog::ParseLevelName(const std::string& name, ELogLevel& level)
{
    for (int i = 0; i < 7; ++i)
    {
        if (name == DicoLog[i])
        {
            level = static_cast<ELogLevel>(i);
            return true;
        }
    }
    return false;
}

CLog::LevelMap CLog::ParseLevels(const std::string& text, std::vector<std::string>* rejected)
{
    LevelMap levels;
    std::vector<std::string> entries;
    Norvale::stlutils::tokenize(text, entries, ",");
    for (const std::string& raw : entries)
    {
        const auto first = raw.find_first_not_of(" \t");
        const auto last = raw.find_last_not_of(" \t");
        // Trims blanks and tabs. An entry of only blanks becomes empty and is skipped without
        // being reported.
        const std::string entry = first == std::string::npos ? std::string() : raw.substr(first, last - first + 1);
        if (entry.empty())
            continue;
        // Splitting at the last colon lets a category name hold colons: "a:b:info" sets "a:b" to
        // kLogInfo, while ":info" and "x:" are rejected.
        const auto colon = entry.rfind(':');
        ELogLevel level = kLogDebug;
        if (colon == std::string::npos || colon == 0 || !ParseLevelName(entry.substr(colon + 1), level))
        {
            if (rejected != nullptr)
                rejected->push_back(entry);
            continue;
        }
        // A repeated category keeps the last level given.
        levels[entry.substr(0, colon)] = level;
    }
    return levels;
}
