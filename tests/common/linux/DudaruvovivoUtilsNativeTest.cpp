/*
 * Exercises the native X11 grab of the focused window and its helpers, each test against a fresh
 * 1920x1080 Xvfb. It covers clipping a window rectangle to the screen, grabbing the focused
 * window's pixels in its colour and cut at the edges, and refusing with log messages when the
 * window is off screen, nothing has focus or no display answers. It also covers surviving X errors
 * in the top-level walk, grabbing the frame under a reparenting window manager, and a 16-bit
 * screen. The NativeGrab fixture points DISPLAY at its own server before each test, so the grab's
 * connection reaches that server.
 */
#include "common/linux/DudaruvovivoUtilsNative.h"
#include "tests/support/TestSupport.h"
#include "tests/support/XTestDisplay.h"

#include <QImage>
#include <QPixmap>

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <cstdlib>

using testsupport::XColourWindow;

namespace {

// The native grab talks to X on its own connection (DISPLAY); Qt itself stays offscreen, so every
// test can have a fresh server of its own.
class NativeGrab : public ::testing::Test {
protected:
    // The server starts in the constructor, before SetUp, so SetUp only checks that it runs; the
    // depth is 24 unless a subclass asks for another.
    explicit NativeGrab(int depth = 24) : xvfb_(1920, 1080, depth) {}
    void SetUp() override {
        ASSERT_TRUE(xvfb_.Running());
        // The third argument 1 overwrites any earlier value, so each test reaches its own server
        // even after NoDisplayConnectionFails pointed DISPLAY elsewhere.
        setenv("DISPLAY", xvfb_.Display().c_str(), 1);
        testsupport::EnsureQtApp();
    }
    const std::string& Display() const { return xvfb_.Display(); }

    testsupport::XvfbServer xvfb_;
};

class NativeGrabDepth16 : public NativeGrab {
protected:
    // Same screen size at 16 bits per pixel, so the grab meets a visual other than the 24-bit one.
    NativeGrabDepth16() : NativeGrab(16) {}
};


}  // namespace

TEST(ClipWindowToScreen, KeepsThePartOnTheScreen) {
    struct Case {
        QRect window;
        QRect expected;
    };
    // Traced: a 400-wide window at x = -50 starts at 0 and keeps 350 columns; a 300-wide one at x
    // = 1800 keeps 1920 - 1800 = 120.
    const Case cases[] = {
        {{100, 150, 300, 200}, {100, 150, 300, 200}},
        {{-50, 10, 400, 200}, {0, 10, 350, 200}},       // off the left edge
        {{10, -30, 100, 100}, {10, 0, 100, 70}},        // off the top
        {{1800, 10, 300, 200}, {1800, 10, 120, 200}},   // cut at the right edge
        {{10, 1000, 100, 200}, {10, 1000, 100, 80}},    // cut at the bottom
        {{-10, -10, 2000, 1200}, {0, 0, 1920, 1080}},   // larger than the screen
        {{5000, 10, 300, 200}, {}},                     // wholly right of the screen
        {{-400, 10, 300, 200}, {}},                     // wholly left of it
        {{10, 1080, 100, 100}, {}},                     // starts on the bottom edge
    };
    for (const auto& c : cases) {
        const QRect clipped = utils::ClipWindowToScreen(c.window, 1920, 1080);
        EXPECT_EQ(clipped, c.expected) << c.window.x() << "," << c.window.y();
        // Cases that expect a default, invalid QRect also require the result to be empty.
        if (!c.expected.isValid()) {
            EXPECT_TRUE(clipped.isEmpty());
        }
    }
}

TEST_F(NativeGrab, FocusedWindowGivesOpaquePixelsOfItsColour) {
    XColourWindow window(Display(), QRect(100, 150, 300, 200), QColor("#c83214"));
    ASSERT_TRUE(window.Ok());
    ASSERT_TRUE(window.WaitShown(false));
    ASSERT_TRUE(window.Focus());

    QPixmap pixmap;
    ASSERT_TRUE(utils::GetActiveWindowPixmapNative(&pixmap));
    EXPECT_EQ(pixmap.size(), QSize(300, 200));
    EXPECT_TRUE(testsupport::AllPixelsAre(pixmap, qRgb(0xc8, 0x32, 0x14)));
}

TEST_F(NativeGrab, WindowPartlyOffScreenIsCutAtTheEdges) {
    XColourWindow left(Display(), QRect(-50, 100, 400, 200), QColor("#1050a0"));
    ASSERT_TRUE(left.WaitShown(false));
    ASSERT_TRUE(left.Focus());
    QPixmap pixmap;
    ASSERT_TRUE(utils::GetActiveWindowPixmapNative(&pixmap));
    // The 400-wide window at x = -50 leaves 350 columns on the screen.
    EXPECT_EQ(pixmap.size(), QSize(350, 200));
    EXPECT_TRUE(testsupport::AllPixelsAre(pixmap, qRgb(0x10, 0x50, 0xa0)));

    XColourWindow right(Display(), QRect(1800, 900, 300, 300), QColor("#20c040"));
    ASSERT_TRUE(right.WaitShown(false));
    ASSERT_TRUE(right.Focus());
    ASSERT_TRUE(utils::GetActiveWindowPixmapNative(&pixmap));
    // The 300x300 window at (1800, 900) keeps 1920 - 1800 = 120 columns and 1080 - 900 = 180 rows.
    EXPECT_EQ(pixmap.size(), QSize(120, 180));
    EXPECT_TRUE(testsupport::AllPixelsAre(pixmap, qRgb(0x20, 0xc0, 0x40)));
}

TEST_F(NativeGrab, WindowOutsideTheScreenIsRefused) {
    XColourWindow window(Display(), QRect(100, 100, 300, 200), QColor("#808080"));
    ASSERT_TRUE(window.WaitShown(false));
    ASSERT_TRUE(window.Focus());
    // The move comes after focusing, so the focused window now lies wholly right of the 1920-wide
    // screen; the log quotes the moved geometry.
    window.Move(5000, 100);

    testsupport::LogCapture log;
    QPixmap pixmap(7, 7);
    EXPECT_FALSE(utils::GetActiveWindowPixmapNative(&pixmap));
    EXPECT_EQ(pixmap.size(), QSize(7, 7));  // untouched
    EXPECT_TRUE(log.Contains("Active window is outside the screen (5000, 100, 300x200)."));
}

TEST_F(NativeGrab, NoFocusedWindowFails) {
    struct Case {
        const char* what;
        unsigned long focus;  // 0 None, 1 PointerRoot, 2 the root window
        const char* message;
    };
    const Case cases[] = {
        {"PointerRoot, as on a fresh server without a window manager", 1, "Failed to get input focus."},
        {"None", 0, "Failed to get input focus."},
        {"the root window", 2, "Failed to get top window."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Codes 0 and 1 go to SetInputFocus as they stand, while 2 is replaced by the root
        // window's id; each failing stage must also log the general failure checked below.
        testsupport::SetInputFocus(Display(), c.focus == 2 ? testsupport::RootWindowOf(Display()) : c.focus);
        testsupport::LogCapture log;
        QPixmap pixmap;
        EXPECT_FALSE(utils::GetActiveWindowPixmapNative(&pixmap));
        EXPECT_TRUE(pixmap.isNull());
        EXPECT_TRUE(log.Contains(c.message)) << log.Text();
        EXPECT_TRUE(log.Contains("Failed to get active window.")) << log.Text();
    }
}

TEST_F(NativeGrab, NoDisplayConnectionFails) {
    setenv("DISPLAY", ":65000", 1);  // no server there
    testsupport::LogCapture log;
    QPixmap pixmap;
    // With nothing listening at that display, the grab fails at the connection, before any focus
    // query.
    EXPECT_FALSE(utils::GetActiveWindowPixmapNative(&pixmap));
    EXPECT_TRUE(pixmap.isNull());
    EXPECT_TRUE(log.Contains("Failed to get display.")) << log.Text();
}

TEST_F(NativeGrab, XErrorsMakeTheWalkFailInsteadOfEndingTheProcess) {
    ::Display* display = XOpenDisplay(Display().c_str());
    ASSERT_NE(display, nullptr);
    // An id that no window has: the query answers BadWindow, which Xlib's default handler would
    // turn into exit(1).
    utils::XWindowId window = 0x3ffffff;
    EXPECT_FALSE(utils::GetTopLevelWindow(display, &window));
    // On failure the walk leaves the given id unchanged.
    EXPECT_EQ(window, 0x3ffffffu);

    XColourWindow shown(Display(), QRect(10, 10, 50, 50), QColor("#ffffff"));
    ASSERT_TRUE(shown.WaitShown(false));
    window = shown.Id();
    // With no window manager running, the mapped window is already top level, so the walk returns
    // its id unchanged.
    EXPECT_TRUE(utils::GetTopLevelWindow(display, &window));
    EXPECT_EQ(window, shown.Id());
    XCloseDisplay(display);
}

TEST_F(NativeGrab, ReparentingWindowManagerGivesTheFrame) {
    testsupport::BackgroundProcess openbox({"openbox", "--sm-disable"}, {"DISPLAY=" + Display()});
    ASSERT_GT(openbox.Pid(), 0);
    XColourWindow window(Display(), QRect(200, 200, 300, 200), QColor("#336699"));
    ASSERT_TRUE(window.WaitShown(true));
    ASSERT_TRUE(window.Focus());

    QPixmap pixmap;
    ASSERT_TRUE(utils::GetActiveWindowPixmapNative(&pixmap));
    // The frame with its title bar is grabbed around the client.
    EXPECT_GE(pixmap.width(), 300);
    EXPECT_GT(pixmap.height(), 200);
    const QImage image = pixmap.toImage();
    // The pixel is taken 100 rows above the bottom at mid width, a point expected to fall in the
    // 200-row client below the title bar.
    EXPECT_EQ(image.pixel(image.width() / 2, image.height() - 100), qRgb(0x33, 0x66, 0x99));
}

TEST_F(NativeGrabDepth16, SixteenBitScreenIsReadThroughItsMasks) {
    XColourWindow window(Display(), QRect(100, 100, 64, 32), QColor("#ff00ff"));
    ASSERT_TRUE(window.WaitShown(false));
    ASSERT_TRUE(window.Focus());
    QPixmap pixmap;
    ASSERT_TRUE(utils::GetActiveWindowPixmapNative(&pixmap));
    EXPECT_EQ(pixmap.size(), QSize(64, 32));
    // Pure magenta has each channel at full or zero, which a narrower channel stores exactly, so
    // the read-back can be compared exactly.
    EXPECT_TRUE(testsupport::AllPixelsAre(pixmap, qRgb(0xff, 0x00, 0xff)));
}
