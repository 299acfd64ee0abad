#pragma once

#include <string>

// Command lines for the desktop services the installer drives through the shell:
// attaching and detaching a disk image, opening a file for the user, and the
// system package installer. The command texts are built here once, from a tool
// set, so a platform backend only has to say where its tools live.
namespace Norvale::Platform::System {

// Leading words of each command line. Every builder appends its own arguments.
struct ToolSet
{
    std::string attachImage;    // followed by " IMAGE -mountpoint DIR"
    std::string detachImage;    // followed by " DIR"
    std::string openForUser;    // followed by " TARGET"
    std::string installPackage; // followed by " PACKAGE"
};

// The tools of a macOS desktop: "/usr/bin/hdiutil attach", "umount -f",
// "/usr/bin/open -W", "/usr/sbin/installer -verboseR -target / -pkg".
ToolSet MacToolSet();

// The tools of the platform this program was built for (see linux/ for the
// Linux stand-ins and the settings they read).
ToolSet CurrentToolSet();

// The base under which disk images are mounted ("/Volumes/updatemanager" on macOS); "" when this
// user has no private place for mounts (nothing is then mounted).
std::string MountBase();

// The folder the package installer installs into ("/" on macOS), where an installed product's
// folder and its record lie.
std::string InstallTarget();

// True when `text` holds a character that a POSIX shell would interpret.
// Letters, digits and "_-./+,:@%=" need no quoting.
bool NeedsShellQuoting(const std::string& text);

// `text` unchanged when it needs no quoting; otherwise in single quotes, with
// each embedded single quote written as '\''. Nothing inside is ever expanded.
std::string QuoteForShell(const std::string& text);

// "<attachImage> IMAGE -mountpoint DIR"; both paths bare when they are made of
// safe characters, shell-quoted otherwise.
std::string AttachImageCommand(const ToolSet& tools, const std::string& image, const std::string& mountPoint);

// "<detachImage> \"DIR\"": the mount point in double quotes when it is made of
// safe characters, shell-quoted (single quotes) otherwise.
std::string DetachImageCommand(const ToolSet& tools, const std::string& mountPoint);

// "<openForUser> \"TARGET\"", quoted like the detach command.
std::string OpenForUserCommand(const ToolSet& tools, const std::string& target);

// "<installPackage> PACKAGE", quoted like the attach command.
std::string InstallPackageCommand(const ToolSet& tools, const std::string& package);

// The same builders with CurrentToolSet().
std::string AttachImageCommand(const std::string& image, const std::string& mountPoint);
std::string DetachImageCommand(const std::string& mountPoint);
std::string OpenForUserCommand(const std::string& target);
std::string InstallPackageCommand(const std::string& package);

// Runs a command line through the shell and returns its wait status (0 for
// success, -1 when no shell could be started). Blocks until the command ends.
int RunCommandLine(const std::string& commandLine);

} // namespace Norvale::Platform::System
