#pragma once

#include <memory>
#include <string>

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
class IPCClient : public IMessageClient {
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

    // (Re)creates the connection when the previous one became invalid. Always returns ok.
    virtual IPCErrorCode ReconnectIfNeeded();

    class Implementation;

private:
    std::unique_ptr<Implementation> mImpl;
};

} // namespace IPC
} // namespace Norvale
