#pragma once

#include <chrono>
#include <string>

namespace Norvale {

// Scope timer: logs "<name> : <duration> <unit>" (category "timing", notice) when destroyed.
class CTiming
{
public:
    CTiming(const std::string& name, bool inMilliseconds);
    virtual ~CTiming();

    // Time since construction, in ms or microseconds; does not restart the timer.
    virtual long GetDuration();
    virtual std::string GetUnit();

private:
    long Elapsed() const;

    std::string mName;
    bool mInMilliseconds;
    std::chrono::system_clock::time_point mStart;
    std::chrono::system_clock::time_point mEnd;
};

} // namespace Norvale
