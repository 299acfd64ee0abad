#include "tests/install/InstallTestSupport.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace InstallTest {
fs::path DiskImageToolsDir()
{
    return fs::path(NORVALE_TEST_TOOLS_DIR) / "diskimage";
}

fs::path PackageToolsDir()
{
    return fs::path(NORVALE_TEST_TOOLS_DIR) / "pkginstaller";
}

int RunProgram(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp searches PATH for args[0], so bare names such as "fusermount3" work; a nonzero
    // return means the child never started.
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        return -1;
    int status = 0;
    // Retries a wait cut short by a signal; any other error returns -1 without a status.
    while (waitpid(pid, &status, 0) < 0)
    {
        if (errno != EINTR)
            return -1;
    }
    // A child killed by a signal also gives -1, the same value as a failed spawn.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {
// Undoes the octal escapes (\040 and friends) of /proc/self/mountinfo.
std::string Unescape(const std::string& text)
{
    std::string out;
    // A backslash followed by three octal digits becomes one byte, e.g. "a\040b" becomes "a b";
    // anything else is copied as it is.
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == '\\' && i + 3 < text.size())
        {
            const std::string digits = text.substr(i + 1, 3);
            if (digits.size() == 3 &&
                std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; }))
            {
                out += static_cast<char>(std::stoi(digits, nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

bool IsAtOrBelow(const std::string& path, const std::string& root)
{
    // Compares whole path components: with root "/tmp/x", "/tmp/x/y" matches but "/tmp/xy" does
    // not.
    return path == root ||
           (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}
} // namespace

std::vector<fs::path> MountPointsUnder(const fs::path& root)
{
    std::vector<std::string> found;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    const std::string& rootText = root.string();
    while (std::getline(in, line))
    {
        std::istringstream fields(line);
        std::string id, parent, device, source, mountPoint;
        // The fifth whitespace-separated field of a mountinfo line is the mount point.
        fields >> id >> parent >> device >> source >> mountPoint;
        const std::string decoded = Unescape(mountPoint);
        if (IsAtOrBelow(decoded, rootText))
            found.push_back(decoded);
    }
    // Longer paths come first, so a mount nested inside another is listed, and detached, before
    // its parent.
    std::sort(found.begin(), found.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return std::vector<fs::path>(found.begin(), found.end());
}

bool IsMountPoint(const fs::path& path)
{
    for (const auto& mountPoint : MountPointsUnder(path))
    {
        if (mountPoint == path)
            return true;
    }
    return false;
}

TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/norvale-install-XXXXXX";
    // mkdtemp replaces the XXXXXX in place inside templ's buffer and creates the folder with
    // owner-only access.
    if (::mkdtemp(templ.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    // Canonical, so that the mount table (which lists real paths) matches.
    mPath = fs::canonical(templ);
}

TempDir::~TempDir()
{
    for (const auto& mountPoint : MountPointsUnder(mPath))
    {
        // Each mount is first detached lazily as a FUSE mount; when that fails, a lazy kernel
        // umount is tried and its result ignored.
        if (RunProgram({"fusermount3", "-u", "-z", mountPoint.string()}) != 0)
            RunProgram({"umount", "-l", mountPoint.string()});
    }
    boost::system::error_code error;
    fs::remove_all(mPath, error);
}

void WriteScript(const fs::path& path, const std::string& body)
{
    WriteFile(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::owner_all | fs::group_read | fs::group_exe | fs::others_read | fs::others_exe);
}

RecordingTool::RecordingTool(const fs::path& program, const fs::path& recordDir)
    : mProgram(program)
    , mRecordDir(recordDir)
{
    fs::create_directories(recordDir);
    fs::create_directories(program.parent_path());
    // The record folder's name is quoted for the shell by hand: test folders
    // hold only safe characters.
    const std::string& dir = recordDir.string();
    // Each call numbers itself by counting call- files, writes its NUL-terminated arguments ($0
    // first) to a .tmp file, records whether its last argument exists, and only then renames the
    // file to call-n, so readers never see half a call; it then blocks on the gate FIFO if present
    // and exits with the status file's content, 0 without one.
    WriteScript(program, "dir='" + dir +
                             "'\n"
                             "n=$(ls \"$dir\" | grep -c '^call-')\n"
                             "printf '%s\\0' \"$0\" \"$@\" > \"$dir/call-$n.tmp\"\n"
                             "last=; for last; do :; done\n"
                             "if [ -e \"$last\" ]; then echo present; else echo absent; fi > \"$dir/target-$n\"\n"
                             "mv \"$dir/call-$n.tmp\" \"$dir/call-$n\"\n"
                             "if [ -p \"$dir/gate\" ]; then read line < \"$dir/gate\"; fi\n"
                             "status=0\n"
                             "if [ -f \"$dir/status\" ]; then status=$(cat \"$dir/status\"); fi\n"
                             "exit \"$status\"\n");
}

std::vector<std::vector<std::string>> RecordingTool::Calls() const
{
    std::vector<std::vector<std::string>> calls;
    // Stops at the first missing number, so calls are read in order 0, 1, 2 up to the first gap.
    for (int n = 0;; ++n)
    {
        const fs::path file = mRecordDir / ("call-" + std::to_string(n));
        if (!fs::exists(file))
            break;
        const std::string content = ReadFile(file);
        std::vector<std::string> args;
        std::size_t start = 0;
        // printf ends every argument with a NUL, e.g. "prog\0a\0b\0" splits into prog, a and b
        // before the program name is dropped.
        while (start < content.size())
        {
            const std::size_t end = content.find('\0', start);
            args.push_back(content.substr(start, end - start));
            start = end + 1;
        }
        if (!args.empty())
            args.erase(args.begin()); // the program itself
        calls.push_back(args);
    }
    return calls;
}

bool RecordingTool::LastArgumentExisted(int n) const
{
    return ReadFile(mRecordDir / ("target-" + std::to_string(n))) == "present\n";
}

void RecordingTool::SetStatus(int status) const
{
    WriteFile(mRecordDir / "status", std::to_string(status) + "\n");
}

void MakeSampleImage(const fs::path& out, const std::string& packageName, const fs::path& payload)
{
    std::vector<std::string> argv{(DiskImageToolsDir() / "make-sample-dmg").string(), out.string(), packageName};
    // An empty payload leaves out the argument, so the tool uses its sample payload.
    if (!payload.empty())
        argv.push_back(payload.string());
    if (RunProgram(argv) != 0)
        throw std::runtime_error("make-sample-dmg failed for " + out.string());
}

void MakeSamplePackage(const fs::path& out, const fs::path& payload)
{
    std::vector<std::string> argv{(PackageToolsDir() / "make-sample-pkg").string(), out.string()};
    if (!payload.empty())
        argv.push_back(payload.string());
    if (RunProgram(argv) != 0)
        throw std::runtime_error("make-sample-pkg failed for " + out.string());
}

std::string Quoted(const fs::path& path)
{
    std::ostringstream out;
    // Boost's stream output for a path writes it in double quotes with '&' as the escape
    // character, the same form the log uses.
    out << path;
    return out.str();
}

} // namespace InstallTest
