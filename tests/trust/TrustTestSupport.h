#pragma once

// Shared by the trust tests: running the real tools with their output kept
// apart, and file descriptors that close themselves.

#include "tests/support/TempDir.h"

#include <boost/filesystem.hpp>

#include <string>
#include <vector>

namespace Norvale::Test {
namespace fs = boost::filesystem;

struct ToolRun
{
    int status = -1; // exit status; -1 when it did not exit normally
    std::string out;
    std::string err;
};

// Runs argv[0] with the given arguments (no shell) to its end; its standard
// output and error go through files in `scratch`.
ToolRun RunTool(const std::vector<std::string>& argv, const fs::path& scratch);

class ScopedFd
{
public:
    explicit ScopedFd(int fd = -1) : mFd(fd) {}
    ~ScopedFd();
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    int Get() const { return mFd; }

private:
    int mFd;
};

// Opens a file read-only for the signing and manifest calls.
int OpenForReading(const fs::path& file);

mode_t ModeOf(const fs::path& file);

// Lower-case hex SHA-256 of `bytes`.
std::string Sha256Hex(const std::string& bytes);
} // namespace Norvale::Test
