/*
 * Implements the message dictionary, whose typed entries hold descriptors through a shared pointer
 * that closes them, and the process-wide factory that a scoped object can put in place of the
 * platform connection.
 */
#include "platform/ipc/Transport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <utility>

namespace Norvale {
namespace Platform {
namespace IPC {

void Dictionary::SetString(const std::string& key, const char* text)
{
    // A null text is stored as an empty string rather than refused.
    mEntries[key] = Value{Type::kString, text ? std::string(text, std::strlen(text)) : std::string(), nullptr};
}

void Dictionary::SetData(const std::string& key, const void* bytes, std::size_t length)
{
    mEntries[key] = Value{Type::kData, std::string(static_cast<const char*>(bytes), length), nullptr};
}

bool Dictionary::SetFileDescriptor(const std::string& key, int fd)
{
    if (fd < 0)
    {
        return false;
    }
    // Duplicates with close-on-exec set in the same call; a closed fd makes this fail, which is
    // how an unopened descriptor is refused.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
    {
        return false;
    }
    return AdoptFileDescriptor(key, copy);
}

bool Dictionary::AdoptFileDescriptor(const std::string& key, int fd)
{
    if (fd < 0)
    {
        return false;
    }
    SharedDescriptor descriptor(new int(fd), [](const int* owned) {
        ::close(*owned);
        delete owned;
    });
    // Assigning over an existing key drops this dictionary's share of its old value, closing that
    // descriptor if no copy still holds it.
    mEntries[key] = Value{Type::kFileDescriptor, std::string(), std::move(descriptor)};
    return true;
}

const Dictionary::Value* Dictionary::Find(const std::string& key) const
{
    auto it = mEntries.find(key);
    return it == mEntries.end() ? nullptr : &it->second;
}

bool Dictionary::GetString(const std::string& key, std::string& text) const
{
    const Value* value = Find(key);
    if (!value || value->type != Type::kString)
    {
        return false;
    }
    text = value->bytes;
    return true;
}

bool Dictionary::GetData(const std::string& key, std::string& bytes) const
{
    const Value* value = Find(key);
    if (!value || value->type != Type::kData)
    {
        return false;
    }
    bytes = value->bytes;
    return true;
}

bool Dictionary::GetFileDescriptor(const std::string& key, int& fd) const
{
    const Value* value = Find(key);
    if (!value || value->type != Type::kFileDescriptor || !value->descriptor)
    {
        return false;
    }
    fd = *value->descriptor;
    return true;
}

std::size_t Dictionary::DescriptorCount() const
{
    std::size_t count = 0;
    for (const auto& entry : mEntries)
    {
        if (entry.second.type == Type::kFileDescriptor)
        {
            ++count;
        }
    }
    return count;
}

namespace {
bool SameFile(const SharedDescriptor& a, const SharedDescriptor& b)
{
    // The same shared pointer, including both empty, counts as equal without any system call.
    if (a == b)
    {
        return true;
    }
    struct stat first
    {};
    struct stat second
    {};
    // Otherwise compares device and inode from fstat; an empty side or a failed fstat counts as
    // different.
    return a && b && ::fstat(*a, &first) == 0 && ::fstat(*b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}
} // namespace

bool Dictionary::operator==(const Dictionary& other) const
{
    if (mEntries.size() != other.mEntries.size())
    {
        return false;
    }
    // Both maps are sorted by key and have equal size, so walking them in step pairs entries by
    // position; any key mismatch ends the comparison.
    for (auto a = mEntries.begin(), b = other.mEntries.begin(); a != mEntries.end(); ++a, ++b)
    {
        if (a->first != b->first || a->second.type != b->second.type || a->second.bytes != b->second.bytes)
        {
            return false;
        }
        if (a->second.type == Type::kFileDescriptor && !SameFile(a->second.descriptor, b->second.descriptor))
        {
            return false;
        }
    }
    return true;
}

namespace {
std::mutex& FactoryMutex()
{
    static std::mutex mutex;
    return mutex;
}
ConnectionFactory& InstalledFactory()
{
    static ConnectionFactory factory;
    return factory;
}
} // namespace

std::unique_ptr<Connection> CreateServiceConnection(const std::string& serviceName, bool privileged)
{
    // Copied under the lock and called after it is released, so the factory runs without the mutex
    // held and a scope ending meanwhile cannot change it mid-call.
    ConnectionFactory factory;
    {
        std::lock_guard<std::mutex> lock(FactoryMutex());
        factory = InstalledFactory();
    }
    if (factory)
    {
        return factory(serviceName, privileged);
    }
    return CreatePlatformConnection(serviceName, privileged);
}

ScopedConnectionFactory::ScopedConnectionFactory(ConnectionFactory factory)
{
    std::lock_guard<std::mutex> lock(FactoryMutex());
    // Keeps the factory it replaced, so that nested scopes each put back the one before them when
    // destroyed.
    mPrevious = std::exchange(InstalledFactory(), std::move(factory));
}

ScopedConnectionFactory::~ScopedConnectionFactory()
{
    std::lock_guard<std::mutex> lock(FactoryMutex());
    InstalledFactory() = std::move(mPrevious);
}

} // namespace IPC
} // namespace Platform
} // namespace Norvale
