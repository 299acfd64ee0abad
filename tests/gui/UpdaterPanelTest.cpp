#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/gui/GuiTestUtils.h"
#include "updatemanager/src/updater/UpdaterPanel.h"
#include "updatemanager/src/updater/lookandfeel/UpdaterLookAndFeel.h"

namespace Norvale::Updater {
namespace {

using TestSupport::DrainMessages;
using TestSupport::PumpUntil;

struct LayoutCase
{
    int width, height;
    juce::Rectangle<int> label, bar, launch, quit;
};

TEST(UpdaterPanel, LaysOutItsChildrenForEverySize)
{
    const std::vector<LayoutCase> cases = {
        // The window's own size.
        {300, 100, {0, 0, 300, 50}, {10, 45, 280, 30}, {20, 51, 110, 24}, {170, 51, 110, 24}},
        // No height at all: nothing of the label or bar shows, buttons above the top.
        {300, 0, {0, 0, 300, 0}, {10, 0, 280, 0}, {20, -24, 110, 24}, {170, -24, 110, 24}},
        // Low panel: the bar is half the height, not the full 30 pixels.
        {300, 40, {0, 0, 300, 20}, {10, 10, 280, 20}, {20, 6, 110, 24}, {170, 6, 110, 24}},
        // Large panel: the bar stops growing at 30 pixels.
        {600, 200, {0, 0, 600, 100}, {10, 120, 580, 30}, {95, 126, 110, 24}, {395, 126, 110, 24}},
        // Odd sizes truncate.
        {301, 101, {0, 0, 301, 50}, {10, 45, 281, 30}, {20, 51, 110, 24}, {170, 51, 110, 24}},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        UpdaterPanel panel("main", nullptr, nullptr);
        panel.setBounds(0, 0, c.width, c.height);
        EXPECT_EQ(panel.GetMessageLabel().getBounds(), c.label);
        EXPECT_EQ(panel.GetProgressBar().getBounds(), c.bar);
        EXPECT_EQ(panel.GetLaunchInstallerButton().getBounds(), c.launch);
        EXPECT_EQ(panel.GetQuitButton().getBounds(), c.quit);
    }
}

TEST(UpdaterPanel, StartsWithAnEmptyCentredMessageAndTheBarButNoButtons)
{
    UpdaterPanel panel("main", nullptr, nullptr);
    EXPECT_EQ(panel.getName(), "main");

    const auto& label = panel.GetMessageLabel();
    EXPECT_EQ(label.getName(), "message");
    EXPECT_TRUE(label.getText().isEmpty());
    EXPECT_EQ(label.getJustificationType(), juce::Justification(juce::Justification::centred));
    EXPECT_TRUE(label.isVisible());

    EXPECT_TRUE(panel.GetProgressBar().isVisible());
    EXPECT_EQ(panel.GetProgress(), 0.0);

    EXPECT_EQ(panel.GetLaunchInstallerButton().getButtonText(), "Launch Installer");
    EXPECT_EQ(panel.GetQuitButton().getButtonText(), "Quit");
    EXPECT_FALSE(panel.GetLaunchInstallerButton().isVisible());
    EXPECT_FALSE(panel.GetQuitButton().isVisible());
}

TEST(UpdaterPanel, ManualInstallSwapsTheBarForTheButtonsAndBack)
{
    UpdaterPanel panel("main", nullptr, nullptr);
    const auto barOrButtons = [&panel] {
        const bool bar = panel.GetProgressBar().isVisible();
        const bool launch = panel.GetLaunchInstallerButton().isVisible();
        const bool quit = panel.GetQuitButton().isVisible();
        EXPECT_EQ(launch, quit);
        EXPECT_NE(bar, launch) << "the bar and the buttons share one place";
        return launch;
    };

    panel.ShowManualInstall(true);
    EXPECT_TRUE(barOrButtons());
    panel.ShowManualInstall(true);
    EXPECT_TRUE(barOrButtons());
    panel.ShowManualInstall(false);
    EXPECT_FALSE(barOrButtons());
}

TEST(UpdaterPanel, EachButtonCallsItsOwnActionWhenClicked)
{
    int launches = 0;
    int quits = 0;
    UpdaterPanel panel(
        "main", [&] { ++launches; }, [&] { ++quits; });
    panel.setBounds(0, 0, 300, 100);
    panel.ShowManualInstall(true);

    panel.GetLaunchInstallerButton().triggerClick();
    ASSERT_TRUE(PumpUntil([&] { return launches == 1; }));
    EXPECT_EQ(quits, 0);

    panel.GetQuitButton().triggerClick();
    ASSERT_TRUE(PumpUntil([&] { return quits == 1; }));
    EXPECT_EQ(launches, 1);
}

TEST(UpdaterPanel, AClickOnAButtonWithoutActionDoesNothing)
{
    int quits = 0;
    UpdaterPanel panel("main", nullptr, [&] { ++quits; });
    panel.ShowManualInstall(true);

    // The quit click is queued after the launch click: once it has arrived,
    // the launch click has been handled too, without an action to call.
    panel.GetLaunchInstallerButton().triggerClick();
    panel.GetQuitButton().triggerClick();
    ASSERT_TRUE(PumpUntil([&] { return quits == 1; }));

    UpdaterPanel silent("main", nullptr, nullptr);
    silent.GetQuitButton().triggerClick();
    DrainMessages();
}

class LabelChanges : public juce::Label::Listener
{
public:
    void labelTextChanged(juce::Label*) override { ++mCount; }
    int mCount = 0;
};

TEST(UpdaterPanel, SetMessageShowsTheTextAndTheSameTextTwiceChangesNothing)
{
    UpdaterPanel panel("main", nullptr, nullptr);
    LabelChanges changes;
    panel.GetMessageLabel().addListener(&changes);

    panel.SetMessage("Downloading latest version...");
    EXPECT_EQ(panel.GetMessageLabel().getText(), "Downloading latest version...");
    ASSERT_TRUE(PumpUntil([&] { return changes.mCount == 1; }));

    panel.SetMessage("Downloading latest version...");
    panel.SetMessage("Install in progress...");
    ASSERT_TRUE(PumpUntil([&] { return changes.mCount == 2; }));
    EXPECT_EQ(panel.GetMessageLabel().getText(), "Install in progress...");

    // Non-ASCII text arrives intact.
    panel.SetMessage("Mise \xC3\xA0 jour\xE2\x80\xA6");
    EXPECT_EQ(panel.GetMessageLabel().getText().toStdString(), "Mise \xC3\xA0 jour\xE2\x80\xA6");
    DrainMessages();

    panel.GetMessageLabel().removeListener(&changes);
}

TEST(UpdaterPanel, SetProgressStoresAnyValueTheBarIsBoundTo)
{
    UpdaterPanel panel("main", nullptr, nullptr);
    for (double v : {0.25, 1.0, -1.0, 1.5})
    {
        panel.SetProgress(v);
        EXPECT_EQ(panel.GetProgress(), v);
    }
    panel.SetProgress(std::numeric_limits<double>::quiet_NaN());
    EXPECT_TRUE(std::isnan(panel.GetProgress()));
}

// The panel shown in a top-level window on the X server, drawn with the counting look-and-feel.
class ShownPanel : public testing::Test
{
protected:
    ShownPanel() : mWindow("Panel", juce::Colours::lightgrey, juce::DocumentWindow::closeButton, true)
    {
        juce::LookAndFeel::setDefaultLookAndFeel(&mLookAndFeel);
        mPanel.setBounds(0, 0, 300, 100);
        mWindow.setContentNonOwned(&mPanel, true);
        mWindow.setVisible(true);
    }
    ~ShownPanel() override
    {
        mWindow.clearContentComponent();
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
    }

    void Settle() { TestSupport::SettleDrawing(mLookAndFeel); }

    // What gets drawn while the message loop runs for a while with nothing to do.
    void Idle(int milliseconds = 400)
    {
        mLookAndFeel.Reset();
        juce::MessageManager::getInstance()->runDispatchLoopUntil(milliseconds);
    }

    TestSupport::CountingLookAndFeel mLookAndFeel;
    UpdaterPanel mPanel{"main", nullptr, nullptr};
    juce::DocumentWindow mWindow;
};

// Regression: the framework's progress bar polls its value every 30 ms and
// repaints an unknown (-1) or finished (1) value on every poll: a waiting
// window was drawn over and over with nothing changing.
TEST_F(ShownPanel, NothingIsDrawnAgainWhileNothingChanges)
{
    for (double value : {-1.0, 1.0, 0.5})
    {
        SCOPED_TRACE(value);
        mLookAndFeel.Reset();
        mPanel.SetMessage("Install in progress...");
        mPanel.SetProgress(value);
        ASSERT_TRUE(PumpUntil([&] { return mLookAndFeel.bars > 0; }));
        Settle();
        Idle();
        EXPECT_EQ(mLookAndFeel.bars, 0);
        EXPECT_EQ(mLookAndFeel.labels, 0);

        // The same message and value again change nothing either.
        mPanel.SetMessage("Install in progress...");
        mPanel.SetProgress(value);
        Idle();
        EXPECT_EQ(mLookAndFeel.bars, 0);
        EXPECT_EQ(mLookAndFeel.labels, 0);
        mPanel.SetProgress(0.0);
    }
}

// The bar is drawn again when what it shows changes, not for every new value.
TEST_F(ShownPanel, TheBarIsDrawnAgainOnlyWhenItsFillOrItsTextChanges)
{
    mPanel.SetProgress(0.5);
    ASSERT_TRUE(PumpUntil([&] { return mLookAndFeel.bars > 0; }));
    Settle();
    EXPECT_EQ(mLookAndFeel.lastText, "50%");

    // 140 of 280 pixels and "50%" either way.
    mPanel.SetProgress(0.5001);
    Idle();
    EXPECT_EQ(mLookAndFeel.bars, 0);

    mPanel.SetProgress(0.51);
    ASSERT_TRUE(PumpUntil([&] { return mLookAndFeel.bars > 0; }));
    EXPECT_EQ(mLookAndFeel.lastText, "51%");

    mLookAndFeel.Reset();
    mPanel.SetProgress(-1.0);
    ASSERT_TRUE(PumpUntil([&] { return mLookAndFeel.bars > 0; }));
    EXPECT_EQ(mLookAndFeel.lastText, "") << "no text without a measurable value";
}

} // namespace
} // namespace Norvale::Updater
