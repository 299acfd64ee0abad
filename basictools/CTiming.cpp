#include "basictools/CTiming.h"

#include "basictools/CSingleton.h"
#include "basictools/logger/CLog.h"

namespace Norvale {

CTiming::CTiming(const std::string& name, bool inMilliseconds)
    : mName(name)
    , mInMilliseconds(inMilliseconds)
    , mStart(std::chrono::system_clock::now())
    , mEnd()
{
}

// A logging failure here has nowhere to go: noexcept turns it into std::terminate.
CTiming::~CTiming()
{
    mEnd = std::chrono::system_clock::now();
    const long duration = Elapsed();
    // A derived object is already gone here: this class's unit is the one there is.
    CSingleton<CLog>::getInstance()->buildLog("timing", kLogNotice, mName, " : ", duration, " ", CTiming::GetUnit());
}

long CTiming::GetDuration()
{
    mEnd = std::chrono::system_clock::now();
    return Elapsed();
}

std::string CTiming::GetUnit()
{
    return mInMilliseconds ? "ms" : "micros";
}

long CTiming::Elapsed() const
{
    const long micros = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(mEnd - mStart).count());
    return mInMilliseconds ? micros / 1000 : micros;
}

} // namespace Norvale
