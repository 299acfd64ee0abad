#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "interprocess/src/IMessageClient.h"
#include "platform/ipc/Transport.h"

namespace Norvale {
namespace IPC {

// The message dictionary of one request: "source" (string, cut at the first zero byte of
// `source`) and "message" (data, every byte of `message`).
Platform::IPC::Dictionary CreateMessage(const std::string& source, const std::string& message);

// Client of a service reached through the platform's message transport (service name
// kMacDomainName + serverName). Reconnects by itself after the connection became invalid.
// Replies and connection events arrive on the transport's thread; the public operations are
// called from one thread.
class IPCClient : public IMessageClient
{
public:
    // timeout: reply time-out in milliseconds, 0 = wait without limit.
    // privileged: the service lives in the privileged (system) domain and must run as root.
    IPCClient(std::string clientName, std::string serverName, unsigned int timeout, bool privileged);
    ~IPCClient() noexcept override;

    IPCClient(const IPCClient&) = delete;
    IPCClient& operator=(const IPCClient&) = delete;

    IPCErrorCode Send(const std::string& message) override;
    IPCErrorCode AsyncSendWithReply(const std::string& message) override;
    IPCErrorCode ReceiveReply(std::string& reply) override;

    // An open file descriptor sent beside a request under a key of its own, so that the service
    // reads what the caller opened instead of opening a path again. The caller keeps `second`:
    // the message holds a duplicate until it has been sent.
    using Attachment = std::pair<std::string, int>;

    // As the text-only forms, with the attachments as further entries of the same message ("source"
    // and "message" stay as they are). Refused with kUnknownError, nothing sent, when a key is
    // "source", "message" or given twice, a descriptor is not open, or there are more than the
    // transport carries (Platform::IPC::kMaxMessageDescriptors).
    IPCErrorCode AsyncSendWithReply(const std::string& message, const std::vector<Attachment>& attachments);
    using IMessageClient::SyncSendWithReply;
    IPCErrorCode SyncSendWithReply(const std::string& message, const std::vector<Attachment>& attachments,
                                   std::string& reply);

    // (Re)creates the connection when the previous one became invalid. Always returns ok.
    virtual IPCErrorCode ReconnectIfNeeded();

    class Implementation;

private:
    std::unique_ptr<Implementation> mImpl;
};

} // namespace IPC
} // namespace Norvale
