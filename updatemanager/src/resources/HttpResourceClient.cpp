/*
 * Fetches one JSON document over HttpClient's Setup/Read transfer while bounding both its size and
 * its duration. Get arms the base class's deadline, refuses an answer whose advertised length or
 * counted bytes pass mMaxBytes, and checks the deadline after each read. Fail logs, abandons the
 * transfer and returns false. Only a transfer that reports complete is parsed, through
 * ReadJsonText.
 */
#include "updatemanager/src/resources/HttpResourceClient.h"

#include <sstream>

#include <boost/property_tree/json_parser.hpp>

#include "basictools/CSingleton.h"
#include "basictools/logger/CLog.h"
#include "updatemanager/src/resources/JsonReader.h"

namespace Norvale::UpdateManager {
namespace {
// Whole seconds print as seconds: 30000 ms gives "30 s", while 1500 ms gives "1500 ms".
std::string TimeText(std::chrono::milliseconds time)
{
    if (time.count() % 1000 == 0)
        return std::to_string(time.count() / 1000) + " s";
    return std::to_string(time.count()) + " ms";
}

// Ends the deadline with the request, however Get returns.
struct DeadlineScope
{
    std::function<void()> clear;
    ~DeadlineScope() { clear(); }
};
} // namespace

void HttpResourceClient::SetAnswerLimits(std::size_t maxBytes, std::chrono::milliseconds maxTime)
{
    mMaxBytes = maxBytes;
    mMaxTime = maxTime;
}

bool HttpResourceClient::Fail(const std::string& reason)
{
    CSingleton<CLog>::getInstance()->buildLog("web", kLogError, "Answer refused: ", reason);
    Abandon(reason);
    return false;
}

bool HttpResourceClient::Get(const std::string& url, boost::property_tree::ptree& result,
                             const std::function<void(double)>& /*progress*/)
{
    const std::string late = "no complete answer within " + TimeText(mMaxTime);
    const std::string large = "the answer is larger than " + std::to_string(mMaxBytes) + " bytes";

    SetDeadline(std::chrono::steady_clock::now() + mMaxTime);
    // Built right after SetDeadline, so the deadline is cleared on every return, and also when
    // parsing throws something other than json_parser_error.
    DeadlineScope scope{[this] { ClearDeadline(); }};

    std::stringstream body(std::ios::in | std::ios::out);
    Setup(url);
    if (!HasSetupSucceeded())
    {
        if (DeadlinePassed())
            Abandon(late);
        return false;
    }
    // Refused before any body byte is read; a length below zero passes, leaving the count below as
    // the only bound.
    if (GetTotalLenght() > static_cast<long>(mMaxBytes))
        return Fail(large);
    std::size_t received = 0;
    while (HasBytesToRead())
    {
        received += static_cast<std::size_t>(Read(body));
        // Checked after each read, so body can hold up to one read past the cap before the
        // refusal.
        if (received > mMaxBytes)
            return Fail(large);
        if (DeadlinePassed())
            return Fail(late);
    }
    if (GetResult() != kResultComplete)
    {
        if (DeadlinePassed())
            return Fail(late);
        return false;
    }

    try
    {
        ReadJsonText(body.str(), result);
    }
    catch (const boost::property_tree::json_parser_error& error)
    {
        CSingleton<CLog>::getInstance()->buildLog("web", kLogError, "Invalid json format Response: ", error.what());
        // The transfer itself finished, so nothing is abandoned; only LastError records the
        // reason.
        SetLastError(std::string("invalid JSON: ") + error.what());
        return false;
    }
    return true;
}
} // namespace Norvale::UpdateManager
