#pragma once

#include <unistd.h>

namespace Norvale::Trust
{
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

private:
    int mFd;
};
} // namespace Norvale::Trust
