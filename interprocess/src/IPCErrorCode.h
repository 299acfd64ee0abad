#pragma once

#include <cstdint>
#include <string>

namespace Norvale {
namespace IPC {

enum IPCErrorCodeEnum : int32_t
{
    kNoError = 0,
    kUnknownError = 1,
    kConnectionFailed = 2,
    kReplyTimeout = 3,
    kOperationInProgress = 4,
    kNoMessageSent = 5,
    kMalformedMessage = 6
};

// Indexed by the code's value; entry 0 is never returned by the lookups below.
extern const char* const IPCErrorCodeMessages[7];

// Outcome of an interprocess operation. Converts to true when the operation FAILED.
class IPCErrorCode
{
public:
    // Success value that successful operations hand out copies of.
    static const IPCErrorCode ok;

    IPCErrorCode(IPCErrorCodeEnum value, const std::string& message);
    IPCErrorCode(const IPCErrorCode&) = default;
    IPCErrorCode& operator=(const IPCErrorCode&) = default;
    virtual ~IPCErrorCode();

    // Explicit so that a code never silently compares with an integer as a bool.
    explicit operator bool() const;

    // Compares the values only; details are ignored.
    bool operator==(const IPCErrorCode& other) const;
    bool operator!=(const IPCErrorCode& other) const { return !(*this == other); }

    IPCErrorCodeEnum GetValue() const;

    // Table text of the value followed directly by the details ("" + details for 0 or unknown values).
    std::string GetErrorMessage() const;
    static std::string GetErrorMessage(IPCErrorCodeEnum value);

private:
    IPCErrorCodeEnum mValue;
    std::string mMessage;
};

} // namespace IPC
} // namespace Norvale
