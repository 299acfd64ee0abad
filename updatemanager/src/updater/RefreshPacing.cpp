#include "updatemanager/src/updater/RefreshPacing.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace Norvale::Updater {

void LimitRefreshWakeups()
{
    // The framework reads a window's rate from its display list when the
    // window is created (and again when it moves). That list is the
    // framework's own object, made once and not constant, handed out through
    // a const accessor only; 1 Hz is the least rate it keeps (0 means
    // "unknown" and gives 100 Hz).
    auto& displays = const_cast<juce::Displays&>(juce::Desktop::getInstance().getDisplays());
    for (auto& display : displays.displays)
        display.verticalFrequencyHz = 1.0;
}

} // namespace Norvale::Updater
