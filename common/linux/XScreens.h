#pragma once

// The X screens of one display (":0.0", ":0.1"): each has a root window and coordinates of its own,
// and the toolkit shows each as a QScreen of its own whose geometry starts at (0, 0) like the
// others'. A point therefore does not say which X screen it is on; these answers do. With a single
// X screen (heads of one screen included) they cost no request to the server.

class QScreen;
class QWidget;
class QWindow;

// Whether the display has more than one X screen.
bool SeveralXScreens();

// Whether the pointer is on the X screen that shows the window (always true with one X screen).
// One round trip otherwise.
bool PointerOnWindowsXScreen(QWindow* window);

// Makes the top-level widget's native window on `on`'s X screen when that is not the default one:
// a new window lands on the default X screen, and the toolkit makes it anew on another root once
// its screen is set. Does nothing for a screen of the default X screen (heads included) or null.
void CreateOnXScreen(QWidget* window, QScreen* on);
