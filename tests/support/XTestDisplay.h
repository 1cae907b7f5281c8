#pragma once

// X helpers for tests that grab what the screen shows: the Qt application on a private X server,
// and plain windows of one colour made on connections of their own. The Xlib types stay out of
// this header.

#include <QColor>
#include <QImage>
#include <QPixmap>
#include <QRect>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

struct _XDisplay;

namespace testsupport {

class XvfbServer;

// One private 1920x1080x24 X server for the whole test executable, with the Qt application bound
// to it (xcb). Started on first use, stopped when the process exits.
const XvfbServer& QtOnPrivateXvfb();

class XColourWindow {
public:
    // Creates and maps the window on the display (":N") at the given place and size.
    XColourWindow(const std::string& display, const QRect& geometry, const QColor& colour);
    ~XColourWindow();

    bool Ok() const { return window_ != 0; }
    unsigned long Id() const { return window_; }
    // Moves the window and waits until the server has done it.
    void Move(int x, int y);
    // Gives the window the input focus with xdotool and waits for it.
    bool Focus();
    // Waits until the window is viewable (and, with a window manager, reparented into its frame).
    bool WaitShown(bool reparented, int timeout_ms = 10000);

    XColourWindow(const XColourWindow&) = delete;
    XColourWindow& operator=(const XColourWindow&) = delete;

private:
    _XDisplay* display_ = nullptr;
    unsigned long window_ = 0;
};

// A window of another client that draws itself only when the server tells it to, `delay_ms` after
// each exposure, as a slow program would, in stripes of two colours, which the server cannot fill
// in by itself. Without a background an uncovered part shows what covered it until the window
// draws; with one (white) the server fills the part with it first. `halves_apart_ms`: the right
// half of the stripes is drawn that much after the left, as a program that draws in pieces does.
// `content_after_ms`: it first clears the exposed part to white and draws the stripes that much
// later, as a toolkit that clears at once and draws its content on its next turn.
// Its events are served on a thread of its own connection.
class XRedrawingWindow {
public:
    XRedrawingWindow(const std::string& display, const QRect& geometry, int delay_ms, bool background = false,
                     int halves_apart_ms = 0, int content_after_ms = 0);
    ~XRedrawingWindow();

    bool Ok() const { return window_ != 0; }
    // Waits until it has drawn itself at least `times` times in all.
    bool WaitDrawn(int times, int timeout_ms = 10000) const;
    int Drawn() const { return drawn_; }
    // What it draws, as a picture of its size.
    QImage Pattern() const;

    XRedrawingWindow(const XRedrawingWindow&) = delete;
    XRedrawingWindow& operator=(const XRedrawingWindow&) = delete;

private:
    void Serve();

    _XDisplay* display_ = nullptr;
    unsigned long window_ = 0;
    QSize size_;
    int delay_ms_;
    int halves_apart_ms_;
    int content_after_ms_;
    unsigned long colours_[2] = {0, 0};
    unsigned long white_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> drawn_{0};
    std::thread thread_;
};

// Sets the display's input focus: 0 None, 1 PointerRoot, or a window id (the root included).
void SetInputFocus(const std::string& display, unsigned long window);
// The root window id of the display's default screen.
unsigned long RootWindowOf(const std::string& display);

// Every pixel of the pixmap is the colour (0xAARRGGBB), read as stored: Qt reads an RGB32 pixel
// as opaque whatever its top byte holds, but copies that byte unchanged when it blends such an
// image, so a zero there would turn transparent later.
::testing::AssertionResult AllPixelsAre(const QPixmap& pixmap, QRgb colour);

}  // namespace testsupport
