#include "tools/helper/HelperRequest.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace Norvale {
namespace Helper {

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Characters that mean something to a shell outside quotes.
bool IsShellSpecial(char c)
{
    return std::strchr("|&;<>()$`\\\"'*?[]#~{}!^", c) != nullptr;
}

} // namespace

bool SplitCommandLine(const std::string& line, std::vector<std::string>& words, std::string& error)
{
    words.clear();
    for (char c : line)
    {
        if (c == '\0' || c == '\n' || c == '\r')
        {
            error = "control character in command line";
            return false;
        }
    }
    std::size_t i = 0;
    const std::size_t n = line.size();
    while (i < n)
    {
        while (i < n && IsBlank(line[i]))
            ++i;
        if (i >= n)
            break;
        std::string word;
        while (i < n && !IsBlank(line[i]))
        {
            const char c = line[i];
            if (c == '\'')
            {
                std::size_t end = line.find('\'', i + 1);
                if (end == std::string::npos)
                {
                    error = "unterminated single quote";
                    return false;
                }
                word.append(line, i + 1, end - i - 1);
                i = end + 1;
            }
            else if (c == '"')
            {
                ++i;
                bool closed = false;
                while (i < n)
                {
                    const char d = line[i];
                    if (d == '"')
                    {
                        closed = true;
                        ++i;
                        break;
                    }
                    if (d == '$' || d == '`')
                    {
                        error = "expansion inside double quotes";
                        return false;
                    }
                    if (d == '\\' && i + 1 < n && std::strchr("\\\"$`", line[i + 1]))
                    {
                        word.push_back(line[i + 1]);
                        i += 2;
                        continue;
                    }
                    word.push_back(d);
                    ++i;
                }
                if (!closed)
                {
                    error = "unterminated double quote";
                    return false;
                }
            }
            else if (c == '\\')
            {
                if (i + 1 >= n)
                {
                    error = "trailing backslash";
                    return false;
                }
                word.push_back(line[i + 1]);
                i += 2;
            }
            else if (IsShellSpecial(c))
            {
                error = std::string("shell syntax '") + c + "' in command line";
                return false;
            }
            else
            {
                word.push_back(c);
                ++i;
            }
        }
        words.push_back(word);
    }
    if (words.empty())
    {
        error = "empty command line";
        return false;
    }
    return true;
}

std::string CanonicalProgram(const std::string& path)
{
    if (path.empty() || path[0] != '/')
    {
        return std::string();
    }
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved))
    {
        return std::string();
    }
    struct stat info
    {};
    if (::stat(resolved, &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & 0111) == 0)
    {
        return std::string();
    }
    return resolved;
}

int RunProgram(const std::vector<std::string>& argv)
{
    if (argv.empty())
    {
        return -1;
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& word : argv)
    {
        args.push_back(const_cast<char*>(word.c_str()));
    }
    args.push_back(nullptr);
    int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t pid = ::fork();
    if (pid < 0)
    {
        if (devNull >= 0)
            ::close(devNull);
        return -1;
    }
    if (pid == 0)
    {
        // Only async-signal-safe calls until exec: the helper has other threads.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL); // NOLINT(cert-err33-c): fails only for an invalid signal number
        if (devNull >= 0)
            ::dup2(devNull, STDIN_FILENO);
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    if (devNull >= 0)
        ::close(devNull);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
    {
        if (errno != EINTR)
        {
            return -1;
        }
    }
    return status;
}

} // namespace Helper
} // namespace Norvale
