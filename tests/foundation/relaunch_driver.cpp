// Test helper: the updater's end of run without the window. It parses its own
// command line as the updater does and hands main's end of run (FinishRun, the
// code the updater's main runs after its message loop) what the window would
// have decided: RELAUNCH_DRIVER_RELAUNCH=0 a run that ended without installing,
// with RELAUNCH_DRIVER_REASON as the window's reason; anything else a completed
// install.
#include "updatemanager/src/updater/Relaunch.h"

#include <cstdlib>
#include <string>

int main(int argc, char* argv[])
{
    std::vector<std::string> arguments(argv + 1, argv + argc);
    const Norvale::Updater::CommandLineRequest request = Norvale::Updater::ParseCommandLine(arguments);
    if (!request.valid)
    {
        Norvale::Updater::PrintUsage();
        std::exit(1);
    }
    const char* relaunch = std::getenv("RELAUNCH_DRIVER_RELAUNCH");
    const char* reason = std::getenv("RELAUNCH_DRIVER_REASON");
    Norvale::Updater::RunOutcome outcome;
    outcome.relaunch = relaunch == nullptr || std::string(relaunch) != "0";
    outcome.relaunchCommandLine = request.relaunchCommandLine;
    outcome.reason = reason != nullptr ? reason : "";
    return Norvale::Updater::FinishRun(outcome);
}
