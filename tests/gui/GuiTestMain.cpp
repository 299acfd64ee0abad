// gtest entry point for tests that need JUCE's message thread: the GUI
// framework is started only when tests run, so listing them needs no display.
#include <gtest/gtest.h>

#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

namespace {

// The tests run the framework without an application object; registering a
// factory (never called) makes it set up X11 as the real program does, with
// its error handlers installed (without a window manager some window-state
// atoms do not exist, and the default handler would end the process).
juce::JUCEApplicationBase* NoApplication()
{
    return nullptr;
}

class JuceEnvironment : public testing::Environment
{
public:
    // A process that exits in the middle of a test (a death test's child, as the
    // window's Init does with exit(1)) leaves the framework up, as the real
    // program's exit does: shutting it down under live windows would crash.
    ~JuceEnvironment() override { static_cast<void>(mJuce.release()); }
    void SetUp() override { mJuce = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
    void TearDown() override { mJuce.reset(); }

private:
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> mJuce;
};

} // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    juce::JUCEApplicationBase::createInstance = &NoApplication;
    testing::AddGlobalTestEnvironment(new JuceEnvironment);
    return RUN_ALL_TESTS();
}
