#pragma once

#include <string>

#include "interprocess/src/IPCErrorCode.h"

namespace Norvale {
namespace IPC {

// A client that sends text messages to a named service and awaits single text replies.
// Calling order: any number of SyncSendWithReply (or AsyncSendWithReply followed by exactly one
// ReceiveReply) and Send. Only one request may await its reply at a time. Not for concurrent callers.
class IMessageClient
{
public:
    IMessageClient(std::string clientName, std::string serverName);
    virtual ~IMessageClient();

    virtual void SetClientName(const std::string& name);

    // Sends without waiting for any reply.
    virtual IPCErrorCode Send(const std::string& message) = 0;
    // Sends and arranges for the one reply to be collected by ReceiveReply.
    virtual IPCErrorCode AsyncSendWithReply(const std::string& message) = 0;
    // Waits for the reply of the request in progress; fills `reply` on the normal path.
    virtual IPCErrorCode ReceiveReply(std::string& reply) = 0;

    // AsyncSendWithReply, then (if that succeeded) ReceiveReply.
    IPCErrorCode SyncSendWithReply(const std::string& message, std::string& reply);

protected:
    std::string mClientName;
    std::string mServerName;
};

} // namespace IPC
} // namespace Norvale
