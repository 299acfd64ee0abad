/*
 * Tests UpdaterLookAndFeel's colours against a stock LookAndFeel_V3, its static FilledWidth
 * against a table of progress values, and the pixels its drawProgressBar writes. DrawBar renders
 * one bar into a cleared ARGB image through a throwaway ProgressBar. The pixel tests then compare
 * each column with the fill colour up to the expected width and with the background colour after
 * it. Text is located by bounding every pixel that is neither of the two.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "updatemanager/src/updater/lookandfeel/UpdaterLookAndFeel.h"

namespace Norvale::Updater {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(UpdaterLookAndFeel, PaintsTheBarLightBlueAndKeepsEveryOtherColour)
{
    UpdaterLookAndFeel ours;
    juce::LookAndFeel_V3 plain;
    // The fill must be exactly opaque 0xFFADD8E6, and the other colours checked must match those
    // of a plain LookAndFeel_V3.
    EXPECT_EQ(ours.findColour(juce::ProgressBar::foregroundColourId).getARGB(), 0xFFADD8E6u);
    EXPECT_EQ(ours.findColour(juce::ProgressBar::backgroundColourId),
              plain.findColour(juce::ProgressBar::backgroundColourId));
    EXPECT_EQ(ours.findColour(juce::Label::textColourId), plain.findColour(juce::Label::textColourId));
    EXPECT_EQ(ours.findColour(juce::TextButton::buttonColourId), plain.findColour(juce::TextButton::buttonColourId));
}

struct FillCase
{
    double progress;
    int expectedFill; // of a 280-pixel bar
};

// Draws one bar into an image, as the framework would paint it.
juce::Image DrawBar(UpdaterLookAndFeel& lookAndFeel, double progress, const juce::String& text, int width = 280,
                    int height = 30)
{
    // The bar is bound to this variable only because the constructor needs one; the progress drawn
    // comes from the drawProgressBar argument.
    double value = 0.0;
    juce::ProgressBar bar(value);
    bar.setLookAndFeel(&lookAndFeel);
    juce::Image image(juce::Image::ARGB, width, height, true);
    {
        // The Graphics context lives in its own block, so it is destroyed and its drawing finished
        // before the image is used.
        juce::Graphics g(image);
        lookAndFeel.drawProgressBar(g, bar, width, height, progress, text);
    }
    // Detaches the look-and-feel before the bar goes out of scope, so the bar keeps no pointer to
    // it.
    bar.setLookAndFeel(nullptr);
    return image;
}

TEST(UpdaterLookAndFeel, FillsThePartOfTheBarThatIsDoneAndNothingForUnknownProgress)
{
    // The fill truncates, so 0.999 × 280 = 279.72 gives 279. Negative and non-finite values fill
    // nothing, and anything above 1, up to 1e300, clamps to the full 280.
    const std::vector<FillCase> cases = {
        {0.0, 0},   {0.5, 140}, {0.25, 70}, {0.999, 279}, {1.0, 280},   {1.5, 280},  {-1.0, 0},
        {-0.01, 0}, {kNaN, 0},  {kInf, 0},  {-kInf, 0},   {1e300, 280}, {-1e300, 0},
    };
    UpdaterLookAndFeel lookAndFeel;
    const juce::Colour fg = lookAndFeel.findColour(juce::ProgressBar::foregroundColourId);
    const juce::Colour bg = lookAndFeel.findColour(juce::ProgressBar::backgroundColourId);
    // If fill and background were equal, the pixel checks below could not tell done from not done.
    ASSERT_NE(fg, bg);

    for (const auto& c : cases)
    {
        SCOPED_TRACE("progress " + std::to_string(c.progress));
        EXPECT_EQ(UpdaterLookAndFeel::FilledWidth(280, c.progress), c.expectedFill);

        const juce::Image image = DrawBar(lookAndFeel, c.progress, {});
        int firstBackground = image.getWidth();
        for (int x = 0; x < image.getWidth(); ++x)
        {
            // Top, middle and bottom rows of the 30-pixel bar, so the fill must cover the full
            // height.
            for (int y : {0, 15, 29})
            {
                const juce::Colour pixel = image.getPixelAt(x, y);
                const juce::Colour expected = x < c.expectedFill ? fg : bg;
                ASSERT_EQ(pixel.getARGB(), expected.getARGB()) << "at x " << x << " y " << y;
            }
            // Records the first column whose top pixel is background. For 0.5 that is 140; for a
            // full bar it stays at the width, 280.
            if (x < firstBackground && image.getPixelAt(x, 0) == bg)
                firstBackground = x;
        }
        EXPECT_EQ(firstBackground, c.expectedFill);
    }
}

TEST(UpdaterLookAndFeel, WritesTheTextCentredInAContrastingColour)
{
    UpdaterLookAndFeel lookAndFeel;
    const juce::Colour fg = lookAndFeel.findColour(juce::ProgressBar::foregroundColourId);
    const juce::Colour bg = lookAndFeel.findColour(juce::ProgressBar::backgroundColourId);
    // The colour text is expected in, chosen to stand out against both the fill and the
    // background.
    const juce::Colour ink = juce::Colour::contrasting(bg, fg);

    const juce::Image image = DrawBar(lookAndFeel, 0.5, "50%");
    // Pixels that are neither fill nor background belong to the text: they
    // must lie in the middle of the bar, and some must be the ink itself.
    int left = image.getWidth(), right = -1, top = image.getHeight(), bottom = -1, inked = 0;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
        {
            const juce::Colour p = image.getPixelAt(x, y);
            const juce::Colour plain = x < 140 ? fg : bg;
            if (p == plain)
                continue;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
            if (p == ink)
                ++inked;
        }
    ASSERT_GE(right, 0) << "no text drawn";
    EXPECT_GT(inked, 0);
    // A 280 × 30 bar centres at x 140, y 15. The slack allows for uneven glyph shapes.
    EXPECT_NEAR((left + right) / 2.0, 140.0, 6.0);
    EXPECT_NEAR((top + bottom) / 2.0, 15.0, 4.0);
    // Font height is 0.6 of the bar: the glyphs stay well inside it.
    EXPECT_GT(top, 2);
    EXPECT_LT(bottom, 27);
    // 0.6 × 30 = 18, so the text is at most 18 rows tall.
    EXPECT_LE(bottom - top + 1, 18);
}

TEST(UpdaterLookAndFeel, AnUnknownProgressWithoutTextLeavesOnlyBackground)
{
    UpdaterLookAndFeel lookAndFeel;
    const juce::Colour bg = lookAndFeel.findColour(juce::ProgressBar::backgroundColourId);
    // Both values count as unknown progress: no fill, and with no text, nothing but background.
    for (double p : {-1.0, kNaN})
    {
        const juce::Image image = DrawBar(lookAndFeel, p, {});
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                ASSERT_EQ(image.getPixelAt(x, y).getARGB(), bg.getARGB()) << x << "," << y;
    }
}

TEST(UpdaterLookAndFeel, ABarWithoutSizeDrawsNothingAndDoesNotFail)
{
    UpdaterLookAndFeel lookAndFeel;
    EXPECT_EQ(UpdaterLookAndFeel::FilledWidth(0, 0.5), 0);
    EXPECT_EQ(UpdaterLookAndFeel::FilledWidth(-5, 0.5), 0);
    // Widths of zero or less give no fill, and a 1 × 1 bar with text must draw without failing.
    const juce::Image image = DrawBar(lookAndFeel, 0.5, "50%", 1, 1);
    EXPECT_EQ(image.getWidth(), 1);
}

} // namespace
} // namespace Norvale::Updater
