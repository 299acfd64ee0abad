#pragma once

// Message transport to a named local service: the seam behind which the platform's
// interprocess service (a mach service over XPC on macOS, a Unix domain socket here) lives.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace Norvale {
namespace Platform {
namespace IPC {

// The most descriptors one message can carry.
constexpr std::size_t kMaxMessageDescriptors = 8;

// An open file descriptor shared by the copies of a message; closed with the last of them.
using SharedDescriptor = std::shared_ptr<const int>;

// A message: a dictionary of text keys to string, data or file-descriptor values.
class Dictionary
{
public:
    enum class Type
    {
        kString,
        kData,
        kFileDescriptor
    };
    struct Value
    {
        Type type;
        std::string bytes;           // kString, kData
        SharedDescriptor descriptor; // kFileDescriptor
    };

    // Stores the text up to its first zero byte (strings are zero-terminated on the wire's peers).
    void SetString(const std::string& key, const char* text);
    // Stores every byte, zero bytes included.
    void SetData(const std::string& key, const void* bytes, std::size_t length);
    // Stores a close-on-exec duplicate of `fd`, so the caller keeps (and closes) its own. Copies of
    // the dictionary share the duplicate; the last one to go closes it. False, and nothing stored,
    // when `fd` cannot be duplicated (not open).
    bool SetFileDescriptor(const std::string& key, int fd);
    // Takes ownership of `fd` itself (a transport handing on what it received). False when `fd`
    // is negative.
    bool AdoptFileDescriptor(const std::string& key, int fd);

    // False when the key is missing or holds another type.
    bool GetString(const std::string& key, std::string& text) const;
    bool GetData(const std::string& key, std::string& bytes) const;
    // `fd` stays owned by the dictionary and is valid while it (or a copy) lives: dup it to keep it.
    bool GetFileDescriptor(const std::string& key, int& fd) const;

    const Value* Find(const std::string& key) const;
    std::size_t Size() const { return mEntries.size(); }
    std::size_t DescriptorCount() const;
    const std::map<std::string, Value>& Entries() const { return mEntries; }

    // Descriptors compare equal when they refer to the same file (device and inode), so a message
    // equals its copy after a trip through a socket.
    bool operator==(const Dictionary& other) const;

private:
    std::map<std::string, Value> mEntries;
};

enum class Event
{
    kMessage,               // a message (a reply, or an unsolicited message for the event handler)
    kConnectionInvalid,     // the connection is dead for good: cancelled, or the service cannot be reached
    kConnectionInterrupted, // the service went away; the next send looks it up again
    kTerminationImminent,   // the service announced that it is about to stop
    kOtherError
};

struct Received
{
    Event event = Event::kMessage;
    Dictionary message; // meaningful when event == kMessage
};

// One connection to a named service.
// Threads: the event handler and every reply handler run on the connection's own thread, one at a
// time. When the connection becomes invalid, the event handler hears it before the pending reply
// handlers are completed with kConnectionInvalid; every reply handler is called exactly once.
// Destroying the connection cancels it, and no handler runs once the destructor has returned
// (handlers must not destroy their own connection).
class Connection
{
public:
    using Handler = std::function<void(const Received&)>;

    virtual ~Connection() = default;

    // Before Resume.
    virtual void SetEventHandler(Handler handler) = 0;
    // Starts delivery; messages sent before are queued.
    virtual void Resume() = 0;
    // A message's descriptors travel with it (the service receives its own); the message is copied,
    // so the caller may close its descriptors at once. A message with more than
    // kMaxMessageDescriptors is not sent: its reply handler hears kOtherError.
    virtual void Send(const Dictionary& message) = 0;
    virtual void SendWithReply(const Dictionary& message, Handler replyHandler) = 0;
    // Ends the connection: the event handler hears kConnectionInvalid, and so do pending replies.
    virtual void Cancel() = 0;
};

// A connection to `serviceName` in the privileged (system) domain when `privileged`, else in the
// current user's domain. A privileged service must run as root, or the connection is invalid.
// Never fails here: an unreachable service shows as kConnectionInvalid.
std::unique_ptr<Connection> CreateServiceConnection(const std::string& serviceName, bool privileged);

using ConnectionFactory = std::function<std::unique_ptr<Connection>(const std::string& serviceName, bool privileged)>;

// While alive, CreateServiceConnection asks `factory` instead of the platform (fakes and
// observation at the platform's edge). `factory` may call CreatePlatformConnection.
class ScopedConnectionFactory
{
public:
    explicit ScopedConnectionFactory(ConnectionFactory factory);
    ~ScopedConnectionFactory();
    ScopedConnectionFactory(const ScopedConnectionFactory&) = delete;
    ScopedConnectionFactory& operator=(const ScopedConnectionFactory&) = delete;

private:
    ConnectionFactory mPrevious;
};

// The platform's own connection, bypassing any installed factory.
std::unique_ptr<Connection> CreatePlatformConnection(const std::string& serviceName, bool privileged);

} // namespace IPC
} // namespace Platform
} // namespace Norvale
