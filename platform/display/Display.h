#pragma once

#include <string>

// The display the window is shown on, as far as the platform's settings tell
// before the GUI framework tries to reach it.
namespace Norvale::Platform::Display {
// The display's name as the user set it, for messages ("" when none is set).
std::string Name();

// Why there is no display to show a window on, in a few words; "" when there is
// one. On X11 an unset or empty DISPLAY names none (the GUI framework would then
// try ":0", which may be nobody's screen, or someone else's), and a named one
// must accept a connection.
std::string MissingReason();
} // namespace Norvale::Platform::Display
