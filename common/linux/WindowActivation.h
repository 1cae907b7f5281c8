#pragma once

class QWindow;

// Gives the window the keyboard, stamped with the X server's time of now. A focus request carries
// a time, and the server ignores one older than the last focus change: stamped with the time of
// the last event the program saw, it would lose against a window manager that has just handed the
// keyboard to a window of its choice.
void ActivateWindowNow(QWindow* window);
