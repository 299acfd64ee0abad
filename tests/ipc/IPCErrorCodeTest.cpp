/*
 * Checks IPCErrorCode against a local table of failure values and their texts: failures convert to
 * true, success converts to false with empty text, caller details follow the table text directly,
 * unknown values fall back to the details alone, and equality compares only the value.
 */
#include <gtest/gtest.h>

#include "interprocess/src/IPCErrorCode.h"

using namespace Norvale::IPC;

namespace {

struct Entry
{
    IPCErrorCodeEnum value;
    const char* text;
};

// The expected texts are copied verbatim, trailing space included, so any wording change in the
// library fails these tests.
const Entry kTable[] = {
    {kUnknownError, "Unknown error."},
    {kConnectionFailed, "Connection to server process failed. "},
    {kReplyTimeout, "Timeout while waiting for a reply."},
    {kOperationInProgress, "Another operation is in progress."},
    {kNoMessageSent, "Tried to receive a reply but not message was sent."},
    {kMalformedMessage, "The received message is malformed."},
};

} // namespace

TEST(IPCErrorCode, EveryFailureCodeConvertsToTrueAndHasItsTableText)
{
    for (const auto& entry : kTable)
    {
        IPCErrorCode code(entry.value, "");
        EXPECT_TRUE(static_cast<bool>(code)) << entry.value;
        EXPECT_EQ(code.GetValue(), entry.value);
        EXPECT_EQ(code.GetErrorMessage(), entry.text);
        EXPECT_EQ(IPCErrorCode::GetErrorMessage(entry.value), entry.text);
        // Indexing the message array by the enum value relies on each failure value also being its
        // position in that array.
        EXPECT_STREQ(IPCErrorCodeMessages[entry.value], entry.text);
    }
    // Position 0 holds a text for success, yet GetErrorMessage(kNoError) returns empty text, as
    // the next test checks.
    EXPECT_STREQ(IPCErrorCodeMessages[0], "No error.");
}

TEST(IPCErrorCode, OkIsSuccessWithEmptyTextNeverNoError)
{
    EXPECT_FALSE(static_cast<bool>(IPCErrorCode::ok));
    EXPECT_EQ(IPCErrorCode::ok.GetValue(), kNoError);
    EXPECT_EQ(IPCErrorCode::ok.GetErrorMessage(), "");
    EXPECT_EQ(IPCErrorCode::GetErrorMessage(kNoError), "");
    // With no error, the details come back alone, so no table text is put in front of them for
    // success.
    EXPECT_EQ(IPCErrorCode(kNoError, "details").GetErrorMessage(), "details");
}

TEST(IPCErrorCode, DetailsFollowTheTableTextDirectly)
{
    IPCErrorCode code(kConnectionFailed, "x");
    EXPECT_EQ(code.GetErrorMessage(), "Connection to server process failed. x");
    EXPECT_EQ(IPCErrorCode::GetErrorMessage(kConnectionFailed), "Connection to server process failed. ");
}

TEST(IPCErrorCode, ValuesOutsideTheTableGiveEmptyTextInsteadOfReadingPastIt)
{
    for (int32_t raw : {7, 8, 1000, -1})
    {
        IPCErrorCode code(static_cast<IPCErrorCodeEnum>(raw), "d");
        EXPECT_EQ(code.GetErrorMessage(), "d") << raw;
        EXPECT_EQ(IPCErrorCode::GetErrorMessage(static_cast<IPCErrorCodeEnum>(raw)), "") << raw;
        // A value other than kNoError still counts as a failure even when it has no table text.
        EXPECT_TRUE(static_cast<bool>(code));
    }
}

TEST(IPCErrorCode, EqualityComparesValuesOnlyAndCopiesKeepBoth)
{
    EXPECT_TRUE(IPCErrorCode(kNoMessageSent, "a") == IPCErrorCode(kNoMessageSent, "b"));
    EXPECT_FALSE(IPCErrorCode(kNoMessageSent, "a") == IPCErrorCode(kConnectionFailed, "a"));
    EXPECT_TRUE(IPCErrorCode(kNoError, "z") == IPCErrorCode::ok);

    IPCErrorCode copy(IPCErrorCode(kMalformedMessage, "m"));
    EXPECT_EQ(copy.GetErrorMessage(), "The received message is malformed.m");
    copy = IPCErrorCode::ok;
    EXPECT_FALSE(static_cast<bool>(copy));
    EXPECT_EQ(copy.GetErrorMessage(), "");
}
