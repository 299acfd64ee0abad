#include "basictools/CSingleton.h"
#include "basictools/logger/CLog.h"
#include "updatemanager/src/updater/Relaunch.h"
#include "updatemanager/src/updater/UpdaterApp.h"

#include <cstdlib>

// Not START_JUCE_APPLICATION: after the message loop the process may be replaced
// by the product's relaunch command line.
int main(int argc, char* argv[])
{
    using Norvale::Updater::JUCEUpdaterApplication;

    juce::JUCEApplicationBase::createInstance = &Norvale::juce_CreateApplication;
    juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));

    if (JUCEUpdaterApplication::sShouldRelaunch && !JUCEUpdaterApplication::sRelaunchCommandLine.empty())
    {
        Norvale::Updater::ExecRelaunch(JUCEUpdaterApplication::sRelaunchCommandLine);
        std::exit(1);
    }

    CSingleton<CLog>::destroyInstance();
    return 0;
}
