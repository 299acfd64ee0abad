/*
 * Helpers for tests that wait on the log engine and inspect captured text. WaitFor re-evaluates a
 * predicate every 2 ms until it holds or a deadline passes. WaitDrained builds on WaitFor to wait
 * until the calling thread's slot has been fully read. SplitLines and CountOf then take apart the
 * text that was captured.
 */
#pragma once

#include "basictools/logger/CLog.h"
#include "tests/support/LogCapture.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace FoundationTest {

// Polls a condition until it holds or the bound runs out.
template <class Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds bound = std::chrono::seconds(20))
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition())
    {
        // The deadline is checked only after the condition fails, so a condition that holds late
        // still counts; the wait can overrun bound by one sleep and one evaluation.
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// True once the writer has taken everything the calling thread buffered.
inline bool WaitDrained(const CLog& log)
{
    const int slot = log.GetOwnSlotIndex();
    // A negative index means there is no slot to compare, so this fails at once instead of waiting
    // out the bound.
    if (slot < 0)
        return false;
    return WaitFor([&] { return log.GetReadPosition(slot) == log.GetWritePosition(slot); });
}

inline std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    while (start < text.size())
    {
        const auto end = text.find('\n', start);
        // A trailing newline adds no empty last line: "a\nb\n" gives {"a","b"}, but "a\n\nb" keeps
        // the empty middle line; empty text gives no lines.
        if (end == std::string::npos)
        {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

inline std::size_t CountOf(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    // The search resumes after each whole match, so matches never overlap: "aaa" contains "aa"
    // once.
    for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + part.size()))
        ++count;
    return count;
}

} // namespace FoundationTest
