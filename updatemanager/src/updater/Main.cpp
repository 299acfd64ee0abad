#include "updatemanager/src/updater/Relaunch.h"
#include "updatemanager/src/updater/UpdaterApp.h"

// Not START_JUCE_APPLICATION: after the message loop the process may be replaced
// by the product's relaunch command line.
int main(int argc, char* argv[])
{
    using Norvale::Updater::JUCEUpdaterApplication;

    juce::JUCEApplicationBase::createInstance = &Norvale::juce_CreateApplication;
    juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));

    Norvale::Updater::RunOutcome outcome;
    outcome.relaunch = JUCEUpdaterApplication::sShouldRelaunch;
    outcome.relaunchCommandLine = JUCEUpdaterApplication::sRelaunchCommandLine;
    outcome.reason = JUCEUpdaterApplication::sEndReason;
    return Norvale::Updater::FinishRun(outcome);
}
