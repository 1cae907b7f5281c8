#pragma once

// The balloons that the toolkit draws itself for the tray icon, where the desktop has no
// notification service of its own: at most one is on screen, a top-level widget of this process.
// GUI thread only.

class QWidget;

namespace balloon_tips {

// The balloon on screen now, or null.
QWidget* Visible();

// Closes the balloon on screen, as its own time would. True when there was one.
bool CloseVisible();

}  // namespace balloon_tips
