/*
 * Implements the interprocess result: a code plus detail text, true only on failure, whose message
 * is the table text followed directly by the details.
 */
#include "interprocess/src/IPCErrorCode.h"

namespace Norvale {
namespace IPC {

const char* const IPCErrorCodeMessages[7] = {
    "No error.",
    "Unknown error.",
    "Connection to server process failed. ",
    "Timeout while waiting for a reply.",
    "Another operation is in progress.",
    "Tried to receive a reply but not message was sent.",
    "The received message is malformed.",
};

// Value 0 has no table text, so with empty details the message of ok is empty.
const IPCErrorCode IPCErrorCode::ok(kNoError, "");

IPCErrorCode::IPCErrorCode(IPCErrorCodeEnum value, const std::string& message) : mValue(value), mMessage(message) {}

IPCErrorCode::~IPCErrorCode() = default;

IPCErrorCode::operator bool() const
{
    return mValue != kNoError;
}

bool IPCErrorCode::operator==(const IPCErrorCode& other) const
{
    return mValue == other.mValue;
}

IPCErrorCodeEnum IPCErrorCode::GetValue() const
{
    return mValue;
}

std::string IPCErrorCode::GetErrorMessage() const
{
    // No separator is added: details meant to read as a suffix start with their own space, as in "
    // too many file descriptors".
    return GetErrorMessage(mValue) + mMessage;
}

std::string IPCErrorCode::GetErrorMessage(IPCErrorCodeEnum value)
{
    // A value read from elsewhere may lie outside the table: never index past it.
    const int32_t index = static_cast<int32_t>(value);
    if (index < 1 || index > 6)
    {
        return std::string();
    }
    return IPCErrorCodeMessages[index];
}

} // namespace IPC
} // namespace Norvale
