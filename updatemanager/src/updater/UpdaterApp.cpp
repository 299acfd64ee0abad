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

    mLookAndFeel = std::make_unique<UpdaterLookAndFeel>();
    juce::LookAndFeel::setDefaultLookAndFeel(mLookAndFeel.get());
    mWindow = std::make_unique<UpdaterWindow>(mSku, mServer);
    // May end the process (status 1) before anything is shown.
    mWindow->Init();
}

void JUCEUpdaterApplication::shutdown()
{
    if (mWindow)
    {
        sShouldRelaunch = mWindow->ShouldRelaunch();
        mWindow.reset();
    }
    juce::Desktop::getInstance().setDefaultLookAndFeel(nullptr);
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
