#pragma once

namespace Norvale::Updater {

// On Linux the framework gives every window a timer at the display's refresh
// rate (100 Hz when the X server names none, as Xvfb does) for as long as the
// window exists, only to draw deferred repaints: about 1 % of a core for a
// window that shows nothing new. Called before windows are created, this
// lowers the rate they take to 1 Hz; their owners then draw what changed
// themselves (ComponentPeer::performAnyPendingRepaintsNow), as the updater
// window's 50 ms tick does.
void LimitRefreshWakeups();

} // namespace Norvale::Updater
