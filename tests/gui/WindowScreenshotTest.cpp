// Shows the panel in a real top-level window on the X server, grabs the
// screen with ImageMagick's `import`, and checks what a user would see.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/gui/GuiTestUtils.h"
#include "updatemanager/src/updater/UpdaterPanel.h"
#include "updatemanager/src/updater/lookandfeel/UpdaterLookAndFeel.h"

namespace Norvale::Updater {
namespace {

const juce::Colour kWindowGrey(0xFFD3D3D3);
const juce::Colour kLightBlue(0xFFADD8E6);

// A screen grab of the whole root window, or nothing when `import` failed.
std::optional<juce::Image> GrabScreen(const juce::File& folder)
{
    const juce::File shot = folder.getChildFile("screen.png");
    shot.deleteFile();
    const std::string command = "import -window root '" + shot.getFullPathName().toStdString() + "'";
    if (std::system(command.c_str()) != 0 || !shot.existsAsFile()) // NOLINT(cert-env33-c): a test's own command
        return std::nullopt;
    juce::Image image = juce::ImageFileFormat::loadFrom(shot);
    if (!image.isValid())
        return std::nullopt;
    return image;
}

struct Expected
{
    std::string message;
    int fill;     // filled pixels of the 280-pixel bar; -1 when the bar must be hidden
    bool buttons; // "Launch Installer" and "Quit" shown
};

// Compares the panel's area of a screen grab with what it must show; returns
// an empty string when it matches, else what differs.
std::string Check(const juce::Image& screen, juce::Point<int> origin, const Expected& e, const juce::Font& labelFont,
                  const juce::Colour& barBackground)
{
    std::ostringstream why;
    const auto at = [&](int x, int y) { return screen.getPixelAt(origin.x + x, origin.y + y); };

    // Progress bar, x 10..289, y 45..74: look at rows clear of the percentage text.
    if (e.fill >= 0)
    {
        for (int y : {46, 73})
            for (int x = 0; x < 280; ++x)
            {
                const juce::Colour want = x < e.fill ? kLightBlue : barBackground;
                if (at(10 + x, y) != want)
                {
                    why << "bar pixel " << x << "," << y << " is " << at(10 + x, y).toDisplayString(true) << ", want "
                        << want.toDisplayString(true);
                    return why.str();
                }
            }
    }
    else
    {
        for (int y = 0; y < 100; ++y)
            for (int x = 0; x < 300; ++x)
                if (at(x, y) == kLightBlue)
                {
                    why << "progress fill visible at " << x << "," << y;
                    return why.str();
                }
    }

    // Buttons in the bar's place: something other than the window's grey
    // must be drawn at the centre of each.
    for (int cx : {75, 225})
    {
        const bool drawn = at(cx, 51 + 2) != kWindowGrey || at(cx - 50, 51 + 12) != kWindowGrey;
        if (e.buttons && !drawn)
            return "button at x " + std::to_string(cx) + " not drawn";
    }
    if (!e.buttons && e.fill < 0)
        return "neither bar nor buttons expected: bad case";
    if (!e.buttons)
        for (int y = 76; y < 100; ++y)
            for (int x = 0; x < 300; ++x)
                if (at(x, y) != kWindowGrey)
                    return "unexpected drawing below the bar at " + std::to_string(x) + "," + std::to_string(y);

    // Message line, y 0..49 (its last rows are shared with the bar, from
    // y 45): the text's ink is centred and as wide as the label's font makes
    // the expected message.
    int left = 300, right = -1, top = 50, bottom = -1;
    for (int y = 0; y < 45; ++y)
        for (int x = 0; x < 300; ++x)
            if (at(x, y) != kWindowGrey)
            {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
    if (e.message.empty())
        return right < 0 ? "" : "message area not empty";
    if (right < 0)
        return "no message drawn";
    const int inkWidth = right - left + 1;
    const float textWidth = labelFont.getStringWidthFloat(e.message);
    if (std::abs(static_cast<float>(inkWidth) - textWidth) > 6.0f)
        why << "message ink " << inkWidth << " px wide, text measures " << textWidth << "; ";
    if (std::abs((left + right) / 2.0 - 150.0) > 4.0)
        why << "message not centred horizontally (" << left << ".." << right << "); ";
    if (std::abs((top + bottom) / 2.0 - 25.0) > 5.0)
        why << "message not centred vertically (" << top << ".." << bottom << "); ";
    return why.str();
}

class WindowScreenshot : public testing::Test
{
protected:
    void SetUp() override
    {
        juce::LookAndFeel::setDefaultLookAndFeel(&mLookAndFeel);
        mWindow =
            std::make_unique<juce::DocumentWindow>("Auto Update", kWindowGrey, juce::DocumentWindow::closeButton, true);
        mPanel = std::make_unique<UpdaterPanel>("main", nullptr, nullptr);
        mPanel->setBounds(0, 0, 300, 100);
        mWindow->setUsingNativeTitleBar(true);
        mWindow->centreWithSize(mWindow->getWidth(), mWindow->getHeight());
        mWindow->setVisible(true);
        mWindow->setContentNonOwned(mPanel.get(), true);
        mWindow->toFront(true);
        mWindow->setAlwaysOnTop(true);
        mFolder = juce::File::createTempFile("shots");
        ASSERT_TRUE(mFolder.createDirectory());
    }

    void TearDown() override
    {
        mWindow->clearContentComponent();
        mWindow.reset();
        mPanel.reset();
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
        mFolder.deleteRecursively();
    }

    // Waits, with a bound, until the screen shows `e`.
    void ExpectOnScreen(const Expected& e)
    {
        std::string last = "no screen grab";
        const bool shown = TestSupport::PumpUntil(
            [&] {
                const auto screen = GrabScreen(mFolder);
                if (!screen)
                    return false;
                const juce::Point<int> origin = mPanel->getScreenPosition();
                last = Check(*screen, origin, e, mPanel->GetMessageLabel().getFont(),
                             mLookAndFeel.findColour(juce::ProgressBar::backgroundColourId));
                return last.empty();
            },
            std::chrono::seconds(15));
        EXPECT_TRUE(shown) << "screen never showed \"" << e.message << "\": " << last;

        // For a look by eye: GUI_TEST_SHOT_DIR keeps the last grab of each check.
        if (const char* keep = std::getenv("GUI_TEST_SHOT_DIR"))
        {
            const auto* info = testing::UnitTest::GetInstance()->current_test_info();
            const juce::String name = juce::String(info->name()) + "-" + juce::String(++mShots) + ".png";
            mFolder.getChildFile("screen.png").copyFileTo(juce::File(keep).getChildFile(name));
        }
    }

    UpdaterLookAndFeel mLookAndFeel;
    std::unique_ptr<juce::DocumentWindow> mWindow;
    std::unique_ptr<UpdaterPanel> mPanel;
    juce::File mFolder;
    int mShots = 0;
};

TEST_F(WindowScreenshot, ShowsTheMessageAndALightBlueFillProportionalToProgress)
{
    ASSERT_EQ(mWindow->getContentComponent(), mPanel.get());
    EXPECT_EQ(mPanel->getWidth(), 300);
    EXPECT_EQ(mPanel->getHeight(), 100);

    mPanel->SetMessage("Downloading latest version...");
    mPanel->SetProgress(0.5);
    ExpectOnScreen({"Downloading latest version...", 140, false});

    mPanel->SetProgress(0.75);
    ExpectOnScreen({"Downloading latest version...", 210, false});
}

TEST_F(WindowScreenshot, ShowsAnEmptyBarWhileTheInstallHasNoProgress)
{
    mPanel->SetMessage("Downloading latest version...");
    mPanel->SetProgress(0.3);
    ExpectOnScreen({"Downloading latest version...", 84, false});

    mPanel->SetMessage("Install in progress...");
    mPanel->SetProgress(-1.0);
    ExpectOnScreen({"Install in progress...", 0, false});

    mPanel->SetProgress(std::numeric_limits<double>::quiet_NaN());
    ExpectOnScreen({"Install in progress...", 0, false});
}

TEST_F(WindowScreenshot, ShowsTheTwoButtonsInsteadOfTheBarAfterAFailedInstall)
{
    mPanel->SetMessage("Install failed.");
    mPanel->SetProgress(0.0);
    mPanel->ShowManualInstall(true);
    ExpectOnScreen({"Install failed.", -1, true});
}

} // namespace
} // namespace Norvale::Updater
