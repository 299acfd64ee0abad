/*
 * Builds shell command lines from a tool set's fixed command prefixes and quoted arguments, and
 * runs them through the shell. Each argument goes through QuoteForShell, except detach and open,
 * which use DoubleQuotedWhenSafe. The forms without a tool set pass CurrentToolSet to the full
 * forms.
 */
#include "platform/system/SystemCommands.h"

#include <cstdlib>

namespace Norvale::Platform::System {

namespace {

// Letters, digits and the listed punctuation pass unquoted; none of them is special inside double
// quotes.
bool IsSafeCharacter(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    switch (c)
    {
    case '_':
    case '-':
    case '.':
    case '/':
    case '+':
    case ',':
    case ':':
    case '@':
    case '%':
    case '=':
        return true;
    default:
        return false;
    }
}

// Double quotes are kept for safe paths so that ordinary names produce the
// exact command texts the desktop tools (and the helper) have always seen.
std::string DoubleQuotedWhenSafe(const std::string& text)
{
    if (NeedsShellQuoting(text))
        return QuoteForShell(text);
    // Safe text can be wrapped in double quotes because none of its characters means anything
    // there; any other text falls back to single quotes.
    return "\"" + text + "\"";
}

} // namespace

ToolSet MacToolSet()
{
    ToolSet tools;
    tools.attachImage = "/usr/bin/hdiutil attach";
    tools.detachImage = "umount -f";
    tools.openForUser = "/usr/bin/open -W";
    tools.installPackage = "/usr/sbin/installer -verboseR -target / -pkg";
    return tools;
}

bool NeedsShellQuoting(const std::string& text)
{
    // Empty text needs quotes, since unquoted it would vanish as an argument.
    if (text.empty())
        return true;
    for (char c : text)
    {
        if (!IsSafeCharacter(c))
            return true;
    }
    return false;
}

std::string QuoteForShell(const std::string& text)
{
    if (!NeedsShellQuoting(text))
        return text;
    std::string quoted = "'";
    for (char c : text)
    {
        // Single quotes allow no escapes, so each quote closes the quoting, adds an escaped quote
        // and reopens: it's becomes 'it'\''s'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += "'";
    return quoted;
}

std::string AttachImageCommand(const ToolSet& tools, const std::string& image, const std::string& mountPoint)
{
    return tools.attachImage + " " + QuoteForShell(image) + " -mountpoint " + QuoteForShell(mountPoint);
}

std::string DetachImageCommand(const ToolSet& tools, const std::string& mountPoint)
{
    return tools.detachImage + " " + DoubleQuotedWhenSafe(mountPoint);
}

std::string OpenForUserCommand(const ToolSet& tools, const std::string& target)
{
    return tools.openForUser + " " + DoubleQuotedWhenSafe(target);
}

std::string InstallPackageCommand(const ToolSet& tools, const std::string& package)
{
    return tools.installPackage + " " + QuoteForShell(package);
}

std::string AttachImageCommand(const std::string& image, const std::string& mountPoint)
{
    return AttachImageCommand(CurrentToolSet(), image, mountPoint);
}

std::string DetachImageCommand(const std::string& mountPoint)
{
    return DetachImageCommand(CurrentToolSet(), mountPoint);
}

std::string OpenForUserCommand(const std::string& target)
{
    return OpenForUserCommand(CurrentToolSet(), target);
}

std::string InstallPackageCommand(const std::string& package)
{
    return InstallPackageCommand(CurrentToolSet(), package);
}

int RunCommandLine(const std::string& commandLine)
{
    // std::system runs the line through /bin/sh -c and returns the wait status, or -1 when no
    // shell could be started.
    return std::system(commandLine.c_str()); // NOLINT(cert-env33-c): running a shell command line is the point
}

} // namespace Norvale::Platform::System
