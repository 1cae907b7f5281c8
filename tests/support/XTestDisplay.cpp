#include "tests/support/XTestDisplay.h"

#include "tests/support/Slowdown.h"
#include "tests/support/TestSupport.h"

#include <QImage>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <thread>

namespace testsupport {

const XvfbServer& QtOnPrivateXvfb() {
    // A function-local object, so that the server is stopped at exit; the application is never
    // deleted, and nothing talks to X after the tests have run.
    static const XvfbServer server(1920, 1080, 24);
    static const bool started = [] {
        if (!server.Running()) return false;
        server.Export();
        EnsureQtApp();
        return true;
    }();
    (void)started;
    return server;
}

XColourWindow::XColourWindow(const std::string& display, const QRect& geometry, const QColor& colour) {
    display_ = XOpenDisplay(display.c_str());
    if (!display_) return;
    const int screen = DefaultScreen(display_);
    XColor xcolour{};
    xcolour.red = static_cast<unsigned short>(colour.red() * 257);
    xcolour.green = static_cast<unsigned short>(colour.green() * 257);
    xcolour.blue = static_cast<unsigned short>(colour.blue() * 257);
    xcolour.flags = DoRed | DoGreen | DoBlue;
    XAllocColor(display_, DefaultColormap(display_, screen), &xcolour);
    window_ = XCreateSimpleWindow(display_, RootWindow(display_, screen), geometry.x(), geometry.y(),
                                  static_cast<unsigned>(geometry.width()), static_cast<unsigned>(geometry.height()), 0,
                                  xcolour.pixel, xcolour.pixel);
    XStoreName(display_, window_, "talvex-test-window");
    // Place it where asked even under a window manager.
    XSizeHints hints{};
    hints.flags = USPosition | USSize | PPosition | PSize;
    hints.x = geometry.x();
    hints.y = geometry.y();
    hints.width = geometry.width();
    hints.height = geometry.height();
    XSetWMNormalHints(display_, window_, &hints);
    XMapRaised(display_, window_);
    XSync(display_, False);
}

XColourWindow::~XColourWindow() {
    if (!display_) return;
    if (window_) XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
}

void XColourWindow::Move(int x, int y) {
    XMoveWindow(display_, window_, x, y);
    XSync(display_, False);
}

bool XColourWindow::Focus() {
    const char* display = DisplayString(display_);
    return RunCommand({"env", std::string("DISPLAY=") + display, "xdotool", "windowfocus", "--sync",
                       std::to_string(window_)},
                      nullptr, 10000) == 0;
}

bool XColourWindow::WaitShown(bool reparented, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Scaled(timeout_ms));
    while (std::chrono::steady_clock::now() < deadline) {
        XWindowAttributes attributes{};
        XGetWindowAttributes(display_, window_, &attributes);
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        XQueryTree(display_, window_, &root, &parent, &children, &count);
        if (children) XFree(children);
        if (attributes.map_state == IsViewable && (!reparented || parent != root)) {
            XSync(display_, False);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the frame be drawn
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void SetInputFocus(const std::string& display, unsigned long window) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return;
    XSetInputFocus(d, window, RevertToNone, CurrentTime);
    XSync(d, False);
    XCloseDisplay(d);
}

unsigned long RootWindowOf(const std::string& display) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return 0;
    const unsigned long root = DefaultRootWindow(d);
    XCloseDisplay(d);
    return root;
}

::testing::AssertionResult AllPixelsAre(const QPixmap& pixmap, QRgb colour) {
    QImage image = pixmap.toImage();
    if (image.format() != QImage::Format_RGB32 && image.format() != QImage::Format_ARGB32)
        image = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
            if (line[x] != colour)
                return ::testing::AssertionFailure()
                       << "pixel (" << x << ", " << y << ") is " << std::hex << line[x] << ", want " << colour;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace testsupport
