#include "updatemanager/src/updater/UpdaterApp.h"

#include "basictools/server.h"
#include "updatemanager/src/updater/Relaunch.h"

#include <cstdlib>

namespace Norvale {
namespace Updater {

bool JUCEUpdaterApplication::sShouldRelaunch = false;
std::vector<std::string> JUCEUpdaterApplication::sRelaunchCommandLine;

JUCEUpdaterApplication::~JUCEUpdaterApplication() = default;

const juce::String JUCEUpdaterApplication::getApplicationName()
{
    return "Updater";
}

const juce::String JUCEUpdaterApplication::getApplicationVersion()
{
    return "1.1.3.145";
}

bool JUCEUpdaterApplication::moreThanOneInstanceAllowed()
{
    return true;
}

void JUCEUpdaterApplication::initialise(const juce::String&)
{
    std::vector<std::string> arguments;
    for (const juce::String& argument : getCommandLineParameterArray())
        arguments.push_back(argument.toStdString());

    CommandLineRequest request = ParseCommandLine(arguments);
    sRelaunchCommandLine = request.relaunchCommandLine;
    if (!request.valid)
    {
        PrintUsage();
        std::exit(1);
    }
    mSku = request.sku;
    mServer = request.server.empty() ? Norvale::UpdateManager::kProdServer : request.server;

    // No window yet: the run ends here, without a relaunch.
    quit();
}

void JUCEUpdaterApplication::shutdown()
{
}

void JUCEUpdaterApplication::anotherInstanceStarted(const juce::String&)
{
}

} // namespace Updater

juce::JUCEApplicationBase* juce_CreateApplication()
{
    return new Updater::JUCEUpdaterApplication();
}

} // namespace Norvale
