/*
 * Drives X windows for display tests: each window object opens its own connection to the named
 * display, creates and maps a window there, and closes the connection when it goes. XColourWindow
 * shows one solid colour. XRedrawingWindow answers exposures from its own thread by painting
 * vertical stripes, optionally after a delay, a white phase or a pause between halves, and Pattern
 * gives the image that painting should leave. QtOnPrivateXvfb starts one Xvfb per process and puts
 * Qt on it, and AllPixelsAre checks a grab against one colour.
 */
#include "tests/support/XTestDisplay.h"

#include "tests/support/Slowdown.h"
#include "tests/support/TestSupport.h"

#include <QImage>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <thread>

namespace testsupport {

namespace {

// The display's pixel for the colour.
unsigned long AllocatedPixel(Display* display, QRgb rgb) {
    XColor colour{};
    // Multiplying an 8-bit channel by 257 spreads 0..255 over X's 0..65535, e.g. 255 gives 65535.
    colour.red = static_cast<unsigned short>(qRed(rgb) * 257);
    colour.green = static_cast<unsigned short>(qGreen(rgb) * 257);
    colour.blue = static_cast<unsigned short>(qBlue(rgb) * 257);
    colour.flags = DoRed | DoGreen | DoBlue;
    // XAllocColor fills pixel with the default colormap's entry for the requested colour.
    XAllocColor(display, DefaultColormap(display, DefaultScreen(display)), &colour);
    return colour.pixel;
}

// Names the window and maps it where asked, also under a window manager; returns once it is mapped.
void NameAndMap(Display* display, Window window, const char* name, const QRect& geometry) {
    XStoreName(display, window, name);
    XSizeHints hints{};
    // User-given position and size hints ask a window manager to keep the requested geometry
    // rather than place the window itself.
    hints.flags = USPosition | USSize | PPosition | PSize;
    hints.x = geometry.x();
    hints.y = geometry.y();
    hints.width = geometry.width();
    hints.height = geometry.height();
    XSetWMNormalHints(display, window, &hints);
    XMapRaised(display, window);
    // XSync flushes the requests and waits until the server has handled them.
    XSync(display, False);
}

}  // namespace

const XvfbServer& QtOnPrivateXvfb() {
    // A function-local object, so that the server is stopped at exit; the application is never
    // deleted, and nothing talks to X after the tests have run.
    static const XvfbServer server(1920, 1080, 24);
    // Runs once: Export comes before EnsureQtApp, so the application is created on xcb against
    // this display; when the server failed, neither happens and Running() tells the caller.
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
    const unsigned long pixel = AllocatedPixel(display_, colour.rgb());
    // Border and background are both the colour's pixel, so the server shows the whole area in it
    // without any drawing.
    window_ = XCreateSimpleWindow(display_, RootWindow(display_, screen), geometry.x(), geometry.y(),
                                  static_cast<unsigned>(geometry.width()), static_cast<unsigned>(geometry.height()), 0,
                                  pixel, pixel);
    NameAndMap(display_, window_, "talvex-test-window", geometry);
}

XColourWindow::~XColourWindow() {
    // A failed connection leaves display_ null, and the object then owns nothing.
    if (!display_) return;
    if (window_) XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
}

void XColourWindow::Move(int x, int y) {
    // XSync makes the move reach the server before the call returns.
    XMoveWindow(display_, window_, x, y);
    XSync(display_, False);
}

bool XColourWindow::Focus() {
    const char* display = DisplayString(display_);
    // xdotool runs with DISPLAY set for it alone; --sync waits until focus has moved, and success
    // is an exit status of 0 within the scaled 10 s.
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
        // With `reparented`, a parent other than the root shows that a window manager has framed
        // the window; otherwise being viewable is enough.
        if (attributes.map_state == IsViewable && (!reparented || parent != root)) {
            XSync(display_, False);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the frame be drawn
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

namespace {
// The stripes' width and colours.
const int kStripe = 6;
const QRgb kStripeColours[2] = {qRgb(0x20, 0x90, 0x40), qRgb(0xf0, 0xe0, 0x30)};
}  // namespace

XRedrawingWindow::XRedrawingWindow(const std::string& display, const QRect& geometry, int delay_ms, bool background,
                                   int halves_apart_ms, int content_after_ms)
    : size_(geometry.size()),
      delay_ms_(delay_ms),
      halves_apart_ms_(halves_apart_ms),
      content_after_ms_(content_after_ms) {
    display_ = XOpenDisplay(display.c_str());
    if (!display_) return;
    const int screen = DefaultScreen(display_);
    for (int i = 0; i < 2; ++i) colours_[i] = AllocatedPixel(display_, kStripeColours[i]);
    XSetWindowAttributes attributes{};
    // With `background` the server fills exposed areas white itself; with a None background pixmap
    // it leaves their old contents until Serve paints.
    attributes.background_pixmap = None;
    white_ = WhitePixel(display_, screen);
    attributes.background_pixel = white_;
    attributes.event_mask = ExposureMask;
    window_ = XCreateWindow(display_, RootWindow(display_, screen), geometry.x(), geometry.y(),
                            static_cast<unsigned>(geometry.width()), static_cast<unsigned>(geometry.height()), 0,
                            CopyFromParent, InputOutput, CopyFromParent,
                            (background ? CWBackPixel : CWBackPixmap) | CWEventMask, &attributes);
    NameAndMap(display_, window_, "talvex-test-redrawing-window", geometry);
    // The thread starts after the window is mapped and is the only user of display_ until the
    // destructor joins it.
    thread_ = std::thread([this] { Serve(); });
}

XRedrawingWindow::~XRedrawingWindow() {
    // Serve checks stop_ between events, and the join comes before closing the connection that the
    // thread uses.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (!display_) return;
    if (window_) XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
}

void XRedrawingWindow::Serve() {
    GC gc = XCreateGC(display_, window_, 0, nullptr);
    while (!stop_) {
        // XPending does not block, so the loop keeps noticing stop_ while no events come.
        if (!XPending(display_)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type != Expose) continue;
        // A program draws once for a series of exposures: the last of them says so.
        if (event.xexpose.count > 0) continue;
        // delay_ms_ holds back each redraw; with content_after_ms_ the window first shows white
        // for that long.
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
        if (content_after_ms_ > 0) {
            // The exposed part is all of the window's uncovered part: it is cleared whole.
            XSetForeground(display_, gc, white_);
            XFillRectangle(display_, window_, gc, 0, 0, static_cast<unsigned>(size_.width()),
                           static_cast<unsigned>(size_.height()));
            XSync(display_, False);
            std::this_thread::sleep_for(std::chrono::milliseconds(content_after_ms_));
        }
        // The middle, rounded down to a stripe edge: width 100 gives 100 / 2 = 50, 50 / 6 = 8,
        // times 6 = 48, so the pause falls before the stripe at x 48.
        const int half = size_.width() / 2 / kStripe * kStripe;
        for (int x = 0; x < size_.width(); x += kStripe) {
            if (x == half && halves_apart_ms_ > 0) {
                XSync(display_, False);
                std::this_thread::sleep_for(std::chrono::milliseconds(halves_apart_ms_));
            }
            // Stripe n takes colour n mod 2: x 0..5 gets colour 0, x 6..11 colour 1; the window
            // edge clips the last stripe.
            XSetForeground(display_, gc, colours_[(x / kStripe) % 2]);
            XFillRectangle(display_, window_, gc, x, 0, kStripe, static_cast<unsigned>(size_.height()));
        }
        XSync(display_, False);
        // Counts completed redraws since construction, raised only after XSync.
        ++drawn_;
    }
    XFreeGC(display_, gc);
}

bool XRedrawingWindow::WaitDrawn(int times, int timeout_ms) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Scaled(timeout_ms));
    // `times` is a total since construction, so a test waits for a second exposure's redraw with
    // WaitDrawn(2).
    while (drawn_ < times) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

QImage XRedrawingWindow::Pattern() const {
    QImage image(size_, QImage::Format_RGB32);
    for (int y = 0; y < size_.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        // Uses the same per-pixel formula as Serve's stripes, clipped last stripe included, but
        // has no white phase.
        for (int x = 0; x < size_.width(); ++x) row[x] = kStripeColours[(x / kStripe) % 2];
    }
    return image;
}

void SetInputFocus(const std::string& display, unsigned long window) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return;
    // The connection is synced before closing so the focus request is handled; RevertToNone leaves
    // no focus if the window goes away.
    XSetInputFocus(d, window, RevertToNone, CurrentTime);
    XSync(d, False);
    XCloseDisplay(d);
}

unsigned long RootWindowOf(const std::string& display) {
    Display* d = XOpenDisplay(display.c_str());
    // 0 means the display could not be opened.
    if (!d) return 0;
    const unsigned long root = DefaultRootWindow(d);
    XCloseDisplay(d);
    return root;
}

::testing::AssertionResult AllPixelsAre(const QPixmap& pixmap, QRgb colour) {
    QImage image = pixmap.toImage();
    // Other formats are converted so that each pixel reads as one QRgb; the comparison includes
    // the alpha byte, so a colour from qRgb, with alpha 0xff, matches opaque pixels.
    if (image.format() != QImage::Format_RGB32 && image.format() != QImage::Format_ARGB32)
        image = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        // Reports the first mismatch in row order, with both values in hex.
        for (int x = 0; x < image.width(); ++x)
            if (line[x] != colour)
                return ::testing::AssertionFailure()
                       << "pixel (" << x << ", " << y << ") is " << std::hex << line[x] << ", want " << colour;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace testsupport
