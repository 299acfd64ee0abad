/*
 * Turns the updater's arguments into a request, keeping everything after "--" as the product's
 * relaunch command line in quoted form. After the message loop, it either replaces the process
 * with that command line or reports on standard error why it does not.
 */
#include "updatemanager/src/updater/Relaunch.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "basictools/CSingleton.h"
#include "basictools/logger/CLog.h"

namespace Norvale {
namespace Updater {

CommandLineRequest ParseCommandLine(const std::vector<std::string>& arguments)
{
    CommandLineRequest request;
    bool expectSku = false;
    bool expectServer = false;
    bool afterSeparator = false;
    // A pending option takes the next argument whatever it is: "--product-sku --" makes "--" the
    // SKU instead of starting the relaunch list.
    for (const std::string& argument : arguments)
    {
        if (afterSeparator)
            request.relaunchCommandLine.push_back(QuoteRelaunchArgument(argument));
        else if (expectSku)
        {
            request.sku = argument;
            expectSku = false;
        }
        else if (expectServer)
        {
            request.server = argument;
            expectServer = false;
        }
        else if (argument == "--product-sku")
            expectSku = true;
        else if (argument == "--server")
            expectServer = true;
        else if (argument == "--")
            afterSeparator = true;
    }
    // Only the SKU decides validity; a trailing "--server" with no value does not invalidate the
    // request.
    request.valid = !expectSku && !request.sku.empty();
    return request;
}

std::string QuoteRelaunchArgument(const std::string& argument)
{
    if (argument.empty())
        return "\"\"";
    std::string quoted;
    // "My App" becomes "\"My App\"", and "\"My App\"" stays as it is.
    if (argument.front() != '"')
        quoted.push_back('"');
    quoted += argument;
    if (argument.back() != '"')
        quoted.push_back('"');
    return quoted;
}

std::string RelaunchProgramPath(const std::string& quotedProgram)
{
    std::string path = quotedProgram;
    if (!path.empty() && path.front() == '"')
        path.erase(0, 1);
    if (!path.empty() && path.back() == '"')
        path.pop_back();
    return path;
}

void PrintUsage()
{
    std::cout << "Usage: updater --product-sku SKU [-- RELAUNCH_ARG [RELAUNCH_ARG ...]]" << std::endl;
    std::cout << "Example: updater --product-sku myproduct -- \"/Application/Norvale/My Product.app\" myarg1 myarg2"
              << std::endl;
}

void ExecRelaunch(const std::vector<std::string>& relaunchCommandLine)
{
    if (relaunchCommandLine.empty())
        return;
    // These point into the strings of relaunchCommandLine, which must outlive execv; execv also
    // needs the final null entry.
    std::vector<char*> argv;
    argv.reserve(relaunchCommandLine.size() + 1);
    for (const std::string& argument : relaunchCommandLine)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const std::string path = RelaunchProgramPath(relaunchCommandLine.front());
    // execv does not search PATH, so element 0 must be a usable path. On success, nothing after
    // this runs.
    execv(path.c_str(), argv.data());
}

void ReportEnd(const std::string& reason)
{
    std::cerr << "updater: " << reason << std::endl;
}

int FinishRun(const RunOutcome& outcome)
{
    if (outcome.relaunch && !outcome.relaunchCommandLine.empty())
    {
        ExecRelaunch(outcome.relaunchCommandLine);
        // errno is read at once, before the stream output in ReportEnd can change it.
        const int error = errno;
        ReportEnd("could not relaunch " + RelaunchProgramPath(outcome.relaunchCommandLine.front()) + ": " +
                  std::strerror(error));
        return 1;
    }
    if (outcome.relaunch)
        ReportEnd("the update is installed; nothing to relaunch (no command line after \"--\")");
    else
        ReportEnd(outcome.reason.empty() ? std::string("ended before the update was installed") : outcome.reason);
    // Reached only when the process is kept; a successful exec never gets here.
    CSingleton<CLog>::destroyInstance();
    return 0;
}

} // namespace Updater
} // namespace Norvale
