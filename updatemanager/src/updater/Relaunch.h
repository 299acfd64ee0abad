#pragma once

#include <string>
#include <vector>

namespace Norvale {
namespace Updater {

// What the updater's command line asks for. `relaunchCommandLine` holds every
// argument after "--", each already in its double-quoted form.
struct CommandLineRequest
{
    std::string sku;
    std::string server;
    std::vector<std::string> relaunchCommandLine;
    // False when the SKU is missing or empty, or "--product-sku" was the last argument.
    bool valid = false;
};

// Parses argv[1..] (no program name). Options match whole arguments, case-sensitively;
// an option's value is the next argument, whatever it is; unknown arguments before
// "--" are ignored; a later "--product-sku" replaces an earlier one.
CommandLineRequest ParseCommandLine(const std::vector<std::string>& arguments);

// "" becomes two double quotes; otherwise a double quote is added in front unless the
// argument starts with one, and at the end unless it ends with one.
std::string QuoteRelaunchArgument(const std::string& argument);

// Element 0 of the relaunch command line without one leading and one trailing quote.
std::string RelaunchProgramPath(const std::string& quotedProgram);

// The two usage lines, each flushed, on standard output.
void PrintUsage();

// Replaces the process with the relaunch command line (arguments passed as stored,
// quotes included; only the program path is unquoted). Returns only if that failed.
void ExecRelaunch(const std::vector<std::string>& relaunchCommandLine);

// One plain line on standard error, "updater: " and the reason, saying why the
// updater ends without relaunching the product. Standard output is left alone.
void ReportEnd(const std::string& reason);

// How a run ended, as main reads it once the message loop is over.
struct RunOutcome
{
    bool relaunch = false;                        // the update was installed
    std::vector<std::string> relaunchCommandLine; // as the parser stored it
    std::string reason;                           // why there is no relaunch; "" when none was given
};

// Everything main does after the message loop. With a relaunch and a command line,
// replaces the process with it; if that fails, says why and returns 1. Otherwise
// says why nothing is relaunched, shuts the log engine down and returns 0.
int FinishRun(const RunOutcome& outcome);

} // namespace Updater
} // namespace Norvale
