/*
 * Draws the updater's progress bar flat: a background fill, then a light blue block whose width
 * FilledWidth keeps inside the bar, then optional centred text. A negative progress for unknown
 * work draws an empty bar with no animation.
 */
#include "updatemanager/src/updater/lookandfeel/UpdaterLookAndFeel.h"

#include <cmath>

namespace Norvale::Updater {

UpdaterLookAndFeel::UpdaterLookAndFeel()
{
    setColour(juce::ProgressBar::foregroundColourId, juce::Colours::lightblue);
}

UpdaterLookAndFeel::~UpdaterLookAndFeel() = default;

int UpdaterLookAndFeel::FilledWidth(int width, double progress)
{
    // NaN and infinities must never reach the integer conversion below.
    if (!std::isfinite(progress) || progress <= 0.0 || width <= 0)
        return 0;
    if (progress >= 1.0)
        return width;
    // Truncates toward zero, so 0.999 on 280 pixels gives 279 and the bar is full only at 1.
    return static_cast<int>(width * progress);
}

void UpdaterLookAndFeel::drawProgressBar(juce::Graphics& g, juce::ProgressBar& bar, int width, int height,
                                         double progress, const juce::String& text)
{
    const juce::Colour background = bar.findColour(juce::ProgressBar::backgroundColourId);
    const juce::Colour foreground = bar.findColour(juce::ProgressBar::foregroundColourId);

    g.fillAll(background);

    g.setColour(foreground);
    g.fillRect(0, 0, FilledWidth(width, progress), height);

    if (text.isNotEmpty())
    {
        // The text may sit over either colour, so it is given one that contrasts with both.
        g.setColour(juce::Colour::contrasting(background, foreground));
        // The font is 60% of the bar's height, which is 18 for a 30-pixel bar.
        g.setFont(static_cast<float>(height) * 0.6f);
        g.drawText(text, 0, 0, width, height, juce::Justification::centred, false);
    }
}

} // namespace Norvale::Updater
