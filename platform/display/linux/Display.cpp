#include "platform/display/Display.h"

#include "platform/linux/Environment.h"

#include <X11/Xlib.h>

namespace Norvale::Platform::Display {
std::string Name()
{
    return EnvironmentSetting("DISPLAY");
}

std::string MissingReason()
{
    const std::string name = Name();
    if (name.empty())
        return "DISPLAY is not set";
    // Reached before the GUI framework is asked anything: once it looks at the
    // displays it also starts the desktop's settings tool for a scale factor,
    // which writes into the user's home whether or not a window can follow.
    ::Display* display = XOpenDisplay(name.c_str());
    if (!display)
        return "cannot open display " + name;
    XCloseDisplay(display);
    return {};
}
} // namespace Norvale::Platform::Display
