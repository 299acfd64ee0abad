#pragma once

#include <cerrno>
#include <string>

#include <unistd.h>

namespace Norvale::Trust {
// An open file descriptor, closed with this object.
class UniqueFd
{
public:
    explicit UniqueFd(int fd = -1) : mFd(fd) {}
    ~UniqueFd()
    {
        if (mFd >= 0)
            ::close(mFd);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int Get() const { return mFd; }
    // Takes `fd` in place of the descriptor held, which is closed.
    void Reset(int fd)
    {
        if (mFd >= 0)
            ::close(mFd);
        mFd = fd;
    }

private:
    int mFd;
};

// Writes all of bytes to fd, through short writes and interruptions; false on an error (errno
// tells which).
inline bool WriteAll(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size())
    {
        const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}
} // namespace Norvale::Trust
