#include "interprocess/src/mac/IPCClient_mac.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <thread>
#include <utility>

#include "interprocess/src/IPCCommon.h"

namespace Norvale {
namespace IPC {

namespace Transport = Platform::IPC;

Transport::Dictionary CreateMessage(const std::string& source, const std::string& message)
{
    Transport::Dictionary dictionary;
    // The name travels as a zero-terminated string: it ends at its first zero byte.
    dictionary.SetString(kPropertySource, source.c_str());
    // The payload travels as data so that every byte, zero bytes included, arrives.
    dictionary.SetData(kPropertyMessage, message.data(), message.size());
    return dictionary;
}

class IPCClient::Implementation
{
public:
    Implementation(unsigned int timeout, bool privileged) : mTimeout(timeout), mPrivileged(privileged) {}

    // Runs on the thread of `connection`, the connection the event belongs to.
    void HandleEvent(const Transport::Received& event, Transport::Connection* connection)
    {
        switch (event.event)
        {
        case Transport::Event::kMessage:               // unsolicited message: not ours to answer
        case Transport::Event::kConnectionInterrupted: // the same connection looks the service up again
            break;
        case Transport::Event::kTerminationImminent:
            // Stays "connected" until the invalid event that the cancel brings.
            connection->Cancel();
            break;
        case Transport::Event::kConnectionInvalid:
        case Transport::Event::kOtherError:
            mConnected = false;
            break;
        }
    }

    // Runs on the connection's thread, once per request.
    void HandleReply(const Transport::Received& reply)
    {
        IPCErrorCode outcome = IPCErrorCode::ok;
        switch (reply.event)
        {
        case Transport::Event::kMessage:
            // A reply without a "message" data entry is a success with an empty text.
            reply.message.GetData(kPropertyMessage, mReply);
            break;
        case Transport::Event::kConnectionInvalid:
        case Transport::Event::kConnectionInterrupted:
            outcome = IPCErrorCode(kConnectionFailed, "");
            break;
        default:
            outcome = IPCErrorCode(kUnknownError, "");
            break;
        }
        try
        {
            mReplyPromise.set_value(outcome);
        }
        catch (const std::future_error&)
        {
            // A second answer to the same request must not end the process; the first one stands.
        }
    }

    // Caller's thread only (created, replaced, released).
    std::unique_ptr<Transport::Connection> mConnection;
    // Set by the caller's thread on connect, cleared by the event handler on the transport thread.
    std::atomic<bool> mConnected{false};
    // Caller's thread only; its presence marks a request in progress.
    std::future<IPCErrorCode> mReplyFuture;
    // Replaced by the caller only while no reply is outstanding; fulfilled by the reply handler.
    std::promise<IPCErrorCode> mReplyPromise;
    // Written by the reply handler before it fulfils the promise, read by the caller after the
    // future is ready: the promise orders the two.
    std::string mReply;
    uint32_t mTimeout;
    bool mPrivileged;
};

IPCClient::IPCClient(std::string clientName, std::string serverName, unsigned int timeout, bool privileged)
    : IMessageClient(std::move(clientName), std::move(serverName))
    , mImpl(std::make_unique<Implementation>(timeout, privileged))
{
    // No derived object exists yet: this class's own reconnection is the one that runs.
    (void)IPCClient::ReconnectIfNeeded();
}

IPCClient::~IPCClient() noexcept
{
    try
    {
        if (mImpl->mConnected && mImpl->mConnection)
        {
            mImpl->mConnection->Cancel();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (mImpl->mReplyFuture.valid())
        {
            mImpl->mReplyFuture.wait();
            mImpl->mReplyFuture = std::future<IPCErrorCode>();
        }
        for (int i = 0; i < 10 && mImpl->mConnected; ++i)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        mImpl->mConnection.reset();
    }
    catch (...)
    {
    }
}

IPCErrorCode IPCClient::ReconnectIfNeeded()
{
    Implementation& impl = *mImpl;
    if (impl.mConnected)
    {
        return IPCErrorCode::ok;
    }
    if (impl.mReplyFuture.valid())
    {
        impl.mReplyFuture.wait();
    }
    impl.mReplyPromise = std::promise<IPCErrorCode>();
    impl.mReplyFuture = std::future<IPCErrorCode>();

    const std::string serviceName = kMacDomainName + mServerName;

    impl.mConnection.reset();
    impl.mConnected = true;
    impl.mConnection = Transport::CreateServiceConnection(serviceName, impl.mPrivileged);
    Implementation* target = &impl;
    Transport::Connection* connection = impl.mConnection.get();
    impl.mConnection->SetEventHandler(
        [target, connection](const Transport::Received& event) { target->HandleEvent(event, connection); });
    impl.mConnection->Resume();
    return IPCErrorCode::ok;
}

IPCErrorCode IPCClient::Send(const std::string& message)
{
    if (mImpl->mReplyFuture.valid())
    {
        return IPCErrorCode(kOperationInProgress, "");
    }
    (void)ReconnectIfNeeded();
    mImpl->mConnection->Send(CreateMessage(mClientName, message));
    return IPCErrorCode::ok;
}

IPCErrorCode IPCClient::AsyncSendWithReply(const std::string& message)
{
    return AsyncSendWithReply(message, std::vector<Attachment>());
}

IPCErrorCode IPCClient::AsyncSendWithReply(const std::string& message, const std::vector<Attachment>& attachments)
{
    Implementation& impl = *mImpl;
    if (impl.mReplyFuture.valid())
    {
        return IPCErrorCode(kOperationInProgress, "");
    }
    Transport::Dictionary request = CreateMessage(mClientName, message);
    if (attachments.size() > Transport::kMaxMessageDescriptors)
    {
        return IPCErrorCode(kUnknownError, " too many file descriptors");
    }
    for (const auto& attachment : attachments)
    {
        if (request.Find(attachment.first))
        {
            return IPCErrorCode(kUnknownError, " file descriptor key \"" + attachment.first + "\" already used");
        }
        if (!request.SetFileDescriptor(attachment.first, attachment.second))
        {
            return IPCErrorCode(kUnknownError, " file descriptor for \"" + attachment.first + "\" not open");
        }
    }
    (void)ReconnectIfNeeded();
    impl.mReplyPromise = std::promise<IPCErrorCode>();
    impl.mReplyFuture = impl.mReplyPromise.get_future();
    impl.mReply.clear();
    Implementation* target = &impl;
    impl.mConnection->SendWithReply(request,
                                    [target](const Transport::Received& reply) { target->HandleReply(reply); });
    return IPCErrorCode::ok;
}

IPCErrorCode IPCClient::SyncSendWithReply(const std::string& message, const std::vector<Attachment>& attachments,
                                          std::string& reply)
{
    IPCErrorCode code = AsyncSendWithReply(message, attachments);
    if (code)
    {
        return code;
    }
    return ReceiveReply(reply);
}

IPCErrorCode IPCClient::ReceiveReply(std::string& reply)
{
    Implementation& impl = *mImpl;
    if (!impl.mReplyFuture.valid())
    {
        return IPCErrorCode(kNoMessageSent, "");
    }
    if (impl.mTimeout == 0)
    {
        impl.mReplyFuture.wait();
    }
    else
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(impl.mTimeout);
        if (impl.mReplyFuture.wait_until(deadline) != std::future_status::ready)
        {
            // The cancel makes the transport complete the pending reply (normally as invalid).
            impl.mConnection->Cancel();
            return impl.mReplyFuture.get();
        }
    }
    IPCErrorCode result = impl.mReplyFuture.get();
    reply = impl.mReply;
    return result;
}

} // namespace IPC
} // namespace Norvale
