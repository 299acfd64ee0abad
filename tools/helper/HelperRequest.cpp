/*
 * Splits a configured command line into words without a shell, resolves program paths, and runs a
 * program as a child that dies with the helper. SplitCommandLine accepts a subset of shell
 * quoting. It refuses every character that would make a shell expand, redirect or chain commands.
 * CanonicalProgram resolves a path to a real executable file, and RunProgram hands an argument
 * vector to the platform process runner.
 */
#include "tools/helper/HelperRequest.h"

#include "platform/linux/Process.h"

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
    // '#' is refused as well, so a line cannot carry a trailing comment.
    return std::strchr("|&;<>()$`\\\"'*?[]#~{}!^", c) != nullptr;
}

} // namespace

bool SplitCommandLine(const std::string& line, std::vector<std::string>& words, std::string& error)
{
    words.clear();
    for (char c : line)
    {
        // The whole line is checked first, so these characters are refused even inside quotes.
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
            // Single quotes keep everything literally up to the next quote, backslashes included.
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
                    // Unlike a shell, this refuses $ and ` instead of expanding them. An escaped
                    // \$ or \` is still taken literally.
                    if (d == '$' || d == '`')
                    {
                        error = "expansion inside double quotes";
                        return false;
                    }
                    // Only these four characters can be escaped. Before any other character the
                    // backslash is kept, so "a\nb" stays four characters.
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
                // Outside quotes, a backslash takes the next character literally, even a blank or
                // a shell special character.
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
        // Quoted pieces and plain text join into one word, and an empty word is kept. For example,
        // x'a'"b" '' gives "xab" and "".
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
    // realpath resolves symlinks and "." or ".." parts, and it fails on a missing path. The checks
    // below then apply to the resolved file.
    if (!::realpath(path.c_str(), resolved))
    {
        return std::string();
    }
    struct stat info
    {};
    // Any one execute bit, for owner, group or others, is enough.
    if (::stat(resolved, &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & 0111) == 0)
    {
        return std::string();
    }
    return resolved;
}

int RunProgram(const std::vector<std::string>& argv)
{
    Platform::ProcessOptions options;
    options.output = Platform::ProcessOptions::Output::kStderr;
    // An installer left running by a dead helper would race the restarted helper's removal of
    // staging siblings and could exchange a half-removed folder in; dying with the helper leaves
    // the live folder whole, as a power cut does.
    options.dieWithParent = true;
    const Platform::ProcessResult result = Platform::RunProcess(argv, options);
    // -1 means the program could not be started. Otherwise this is the status reported by the
    // process runner.
    return result.started ? result.status : -1;
}

} // namespace Helper
} // namespace Norvale
