#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace Norvale::Updater {

// The program's look-and-feel: a flat progress bar, light blue on the default
// background, with no animation for an unknown amount of work.
class UpdaterLookAndFeel : public juce::LookAndFeel_V3
{
public:
    UpdaterLookAndFeel();
    ~UpdaterLookAndFeel() override;

    void drawProgressBar(juce::Graphics& g, juce::ProgressBar& bar, int width, int height, double progress,
                         const juce::String& text) override;

    // Width of the filled part for a bar `width` pixels wide. Values below 0
    // or not finite (an unknown length gives such quotients) mean "nothing
    // measurable yet" and fill nothing; values above 1 fill the whole bar.
    static int FilledWidth(int width, double progress);
};

} // namespace Norvale::Updater
