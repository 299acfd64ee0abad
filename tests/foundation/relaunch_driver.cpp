// Test helper: the updater's end of run with a relaunch requested, without the
// window: parses its own command line as the updater does and replaces itself with
// the relaunch command line; exits 1 if that fails, 0 when there is none.
#include "updatemanager/src/updater/Relaunch.h"

#include <cstdlib>

int main(int argc, char* argv[])
{
    std::vector<std::string> arguments(argv + 1, argv + argc);
    const Norvale::Updater::CommandLineRequest request = Norvale::Updater::ParseCommandLine(arguments);
    if (!request.valid)
    {
        Norvale::Updater::PrintUsage();
        std::exit(1);
    }
    if (request.relaunchCommandLine.empty())
        return 0;
    Norvale::Updater::ExecRelaunch(request.relaunchCommandLine);
    std::exit(1);
}
