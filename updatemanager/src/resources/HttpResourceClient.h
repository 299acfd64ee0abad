#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "updatemanager/src/resources/HttpClient.h"

namespace Norvale::UpdateManager {
// An HttpClient that fetches one JSON document from the resources service.
class HttpResourceClient : public HttpClient
{
public:
    // An answer is small and quick; one that is neither is refused, so that no
    // server can hold the start-up or fill the memory.
    static constexpr std::size_t kMaxAnswerBytes = std::size_t{1024} * 1024;
    static constexpr std::chrono::milliseconds kMaxAnswerTime{30000};

    // GETs `url` and parses the whole body as JSON into `result`. True only when
    // the transfer completed within the bounds and the body was valid JSON; on
    // false `result` must not be used and LastError() says why.
    // `progress` is accepted for callers' convenience and never called.
    bool Get(const std::string& url, boost::property_tree::ptree& result, const std::function<void(double)>& progress);

    // Bounds of one answer, from the request to its last byte; the defaults
    // above unless changed (tests shorten them).
    void SetAnswerLimits(std::size_t maxBytes, std::chrono::milliseconds maxTime);

private:
    bool Fail(const std::string& reason);

    std::size_t mMaxBytes = kMaxAnswerBytes;
    std::chrono::milliseconds mMaxTime = kMaxAnswerTime;
};
} // namespace Norvale::UpdateManager
