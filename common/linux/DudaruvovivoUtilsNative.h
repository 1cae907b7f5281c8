#pragma once

// The active-window grab, straight through Xlib on a display connection of its own. The Xlib
// types are only forward-declared here so that Xlib's macros stay out of the code that includes
// this header.

#include <QRect>

class QPixmap;
struct _XDisplay;

namespace utils {

// An X window id (Xlib's Window).
using XWindowId = unsigned long;

// Grabs what the screen shows where the focused top-level window is (frame and overlapping
// windows included). True with the image in *pixmap, or false with *pixmap untouched; X protocol
// errors on the way make it answer false, never end the process.
bool GetActiveWindowPixmapNative(QPixmap* pixmap);

// The top-level window (the child of the root) that holds the input focus. False when nothing
// has the focus, the focus follows the pointer (PointerRoot), or the walk up the tree fails.
bool GetFocusedTopLevelWindow(_XDisplay* display, XWindowId* window);

// Walks from *window up to the child of the root that contains it and stores it in *window.
// False for the root itself or when a query fails.
bool GetTopLevelWindow(_XDisplay* display, XWindowId* window);

// The part of the window rectangle (x, y, width, height, as the X attributes give it) that lies
// on a screen of the given size. An empty rectangle (width or height 0 or less) when none does.
QRect ClipWindowToScreen(const QRect& window, int screen_width, int screen_height);

}  // namespace utils
