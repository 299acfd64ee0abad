// Attaching the downloaded disk image, finding its package and detaching it.
#include "updatemanager/src/resources/Installer.h"

#include "basictools/logger/CLog.h"
#include "platform/system/SystemCommands.h"

#include <algorithm>
#include <string>

#include <boost/filesystem/operations.hpp>

namespace fs = boost::filesystem;
namespace System = Norvale::Platform::System;

namespace Norvale::UpdateManager {
namespace {
CLog* Log()
{
    return CSingleton<CLog>::getInstance();
}

// A dangling link at a mount point is still in the way of the attach tool.
bool SomethingAt(const fs::path& path)
{
    return fs::exists(fs::symlink_status(path));
}
} // namespace

// Returns base when nothing is there. Otherwise it returns the first free name among base-1,
// base-2 and so on; with base and base-1 present, the result is base-2. The counter is always
// appended to the original base, never to the previous candidate.
fs::path Installer::FindAvailableVolume(const fs::path& base)
{
    fs::path candidate = base;
    unsigned long counter = 1;
    while (SomethingAt(candidate))
    {
        candidate = fs::path(base.string() + "-" + std::to_string(counter));
        ++counter;
    }
    return candidate;
}

bool Installer::MountVolume(const fs::path& image, const fs::path& mountPoint)
{
    Log()->buildLog("install", kLogInfo, "Mounting installer.");
    // The checks below can throw filesystem_error, and the catch turns that into a plain false
    // return.
    try
    {
        // A missing image or a directory fails here with a log line, before the attach tool is
        // run.
        if (!fs::exists(image) || !fs::is_regular_file(image))
        {
            Log()->buildLog("install", kLogError, image, " is not a valid file and cannot be mounted");
            return false;
        }
        // Any existing entry, even a dangling link, makes the mount fail instead of attaching over
        // it.
        if (SomethingAt(mountPoint))
        {
            Log()->buildLog("install", kLogError, "The target directory ", mountPoint, " already exists ");
            return false;
        }

        const std::string commandLine = System::AttachImageCommand(image.string(), mountPoint.string());
        Log()->buildLog("install", kLogDebug, commandLine);
        const int status = System::RunCommandLine(commandLine);
        Log()->buildLog("install", kLogDebug, "Returned ", status);

        // Success needs both a zero exit status and a mount point that now exists; either one
        // alone counts as failure.
        if (status != 0 || !fs::exists(mountPoint))
        {
            Log()->buildLog("install", kLogError, "Failed to mount ", mountPoint, " (returned ", status, ")");
            return false;
        }
        Log()->buildLog("install", kLogDebug, mountPoint, " has been succesfully mounted.");
        return true;
    }
    catch (const fs::filesystem_error& error)
    {
        Log()->buildLog("install", kLogError, "Failed to mount volume for installer: ", error.what());
        return false;
    }
}

fs::path Installer::FindFileWithExtension(const fs::path& directory, const std::string& extension)
{
    try
    {
        // A missing directory gives an empty path, the same as no match, so callers only need to
        // test for an empty result.
        if (!fs::exists(directory))
            return fs::path();
        const fs::directory_iterator end;
        const fs::directory_iterator found =
            std::find_if(fs::directory_iterator(directory), end, HasExtensionPredicate(extension));
        if (found == end)
            return fs::path();
        return found->path();
    }
    catch (const fs::filesystem_error& error)
    {
        Log()->buildLog("update_manager", kLogError, "Error when trying to find file with extension ", extension,
                        " in directory ", directory, " : ", error.what());
        return fs::path();
    }
}

bool HasExtensionPredicate::operator()(const fs::directory_entry& entry) const
{
    // Directories and other non-regular entries never match, even when their name ends in the
    // extension.
    if (!fs::is_regular_file(entry.status()))
        return false;

    // The text after the last "." of the whole path, as the package search has
    // always compared it.
    const std::string text = entry.path().string();
    const std::string::size_type dot = text.rfind('.');
    // Compares without the dot and case-sensitively. For mExtension "pkg", Setup.pkg matches,
    // while Setup.PKG and a.pkg.zip do not. A dot only in a parent directory, as in /vol.1/readme,
    // gives "1/readme".
    const std::string extension = dot == std::string::npos ? text : text.substr(dot + 1);
    const bool matches = extension == mExtension;

    Log()->buildLog("install", kLogDebug, text, matches ? " has " : " does not have ", " the extension ", mExtension);
    return matches;
}

void Installer::UnmountVolume(const fs::path& mountPoint)
{
    try
    {
        // With no mount point there is nothing to detach. It is logged as an error, and the
        // function returns without running the tool.
        if (!fs::exists(mountPoint))
        {
            Log()->buildLog("install", kLogError, "Cannot unmount ", mountPoint,
                            " because the directory does not exist");
            return;
        }
        const int status = System::RunCommandLine(System::DetachImageCommand(mountPoint.string()));
        // The detach counts only when the tool returns 0 and the mount point is gone. Either way
        // the function returns nothing, so this log line is the only record of a failure.
        if (status != 0 || fs::exists(mountPoint))
            Log()->buildLog("install", kLogError, "Could not unmount ", mountPoint, " (returned ", status, ")");
        else
            Log()->buildLog("install", kLogDebug, mountPoint, " unmounted succesfully");
    }
    catch (const fs::filesystem_error& error)
    {
        Log()->buildLog("install", kLogError, "Failed to unmount", mountPoint, ": ", error.what());
    }
}

} // namespace Norvale::UpdateManager
