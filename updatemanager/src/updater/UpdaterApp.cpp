/*
 * JUCE application object for the updater. initialise parses the command line, checks for a
 * display, installs the look-and-feel and opens the window. shutdown copies the window's outcome
 * into static members that main reads after the message loop to decide whether to relaunch.
 */
#include "updatemanager/src/updater/UpdaterApp.h"

#include "basictools/server.h"
#include "platform/display/Display.h"
#include "updatemanager/src/updater/Relaunch.h"
#include "updatemanager/src/updater/RefreshPacing.h"

#include <cstdlib>

namespace Norvale {
namespace Updater {

// Static, so main can read them through the class once the message loop has ended.
bool JUCEUpdaterApplication::sShouldRelaunch = false;
std::vector<std::string> JUCEUpdaterApplication::sRelaunchCommandLine;
std::string JUCEUpdaterApplication::sEndReason;

namespace {

// Why no window can be shown here; "" when one can. Asked before anything else
// happens: without a display the window would crash once shown, after the
// catalogue request and the start of the download.
std::string MissingDisplay()
{
    // The platform's own reason comes first; next, a display list with no primary display.
    std::string problem = Platform::Display::MissingReason();
    if (!problem.empty())
        return problem;
    if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
        return "cannot open display " + Platform::Display::Name();
    return {};
}

} // namespace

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
        ReportEnd("no product SKU given (--product-sku SKU)");
        // std::exit ends the process here, so FinishRun never runs for a bad command line.
        std::exit(1);
    }
    const std::string missingDisplay = MissingDisplay();
    if (!missingDisplay.empty())
    {
        ReportEnd("no display: " + missingDisplay + "; the window needs one (xvfb-run -a provides one)");
        std::exit(1);
    }
    mSku = request.sku;
    // With no --server argument, the production server is used.
    mServer = request.server.empty() ? Norvale::UpdateManager::kProdServer : request.server;

    mLookAndFeel = std::make_unique<UpdaterLookAndFeel>();
    // Set as default before the window is built, so the window's components take it.
    juce::LookAndFeel::setDefaultLookAndFeel(mLookAndFeel.get());
    // Must come before the window exists, because a window takes its refresh rate when it is
    // created.
    LimitRefreshWakeups();
    mWindow = std::make_unique<UpdaterWindow>(mSku, mServer);
    // May end the process (status 1) before anything is shown.
    mWindow->Init();
}

void JUCEUpdaterApplication::shutdown()
{
    if (mWindow)
    {
        // Read before the window is destroyed, since the outcome lives in it.
        sShouldRelaunch = mWindow->ShouldRelaunch();
        sEndReason = mWindow->EndReason();
        mWindow.reset();
    }
    // Cleared so that the framework no longer points at mLookAndFeel, which is destroyed with this
    // object.
    juce::Desktop::getInstance().setDefaultLookAndFeel(nullptr);
}

void JUCEUpdaterApplication::anotherInstanceStarted(const juce::String&) {}

} // namespace Updater

juce::JUCEApplicationBase* juce_CreateApplication()
{
    // main installs this as createInstance, and the framework calls it to get the application
    // object.
    return new Updater::JUCEUpdaterApplication();
}

} // namespace Norvale
