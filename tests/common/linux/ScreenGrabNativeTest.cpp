// The shared-memory grab on the test's own Xvfb: its frames are the screen's pixels whether they
// come through the socket (the first of a series) or through a segment, a frame still held is
// never written over by a later grab, and the kept segments are reused and handed back.

#include "common/dudaruvovivo/Dudaruvovivo.h"
#include "common/linux/ScreenGrabNative.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitFor.h"
#include "tests/support/XTestDisplay.h"

#include <QColor>
#include <QImage>
#include <QPointer>
#include <QRect>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

const QRgb kGreen = qRgb(0x10, 0xc0, 0x30);

// An area capture's window that shows a still grabbed like the real one's.
class StillAreaDialog : public dudaruvovivo::AreaDialog {
public:
    explicit StillAreaDialog(const QRect& screen) : still(utils::GrabRootAreaShared(screen)) {
        setAttribute(Qt::WA_DeleteOnClose);
    }
    void HideLinesDirections() override {}
    void BlockMe() override {}

    QImage still;
};

class SharedGrab : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testsupport::QtOnPrivateXvfb().Running());
        ASSERT_TRUE(utils::SharedGrabAvailable()) << "the private Xvfb offers shared memory";
        // No segment of an earlier test is left.
        ASSERT_TRUE(testsupport::WaitFor([] { return utils::SharedGrabSegmentCount() == 0; }, 20000));
    }
    const std::string& Display() const { return testsupport::QtOnPrivateXvfb().Display(); }
};

TEST_F(SharedGrab, AFrameHeldIsNeverOverwrittenAndFreeSegmentsAreReusedThenHandedBack) {
    testsupport::XColourWindow window(Display(), QRect(100, 200, 300, 150), QColor(kGreen));
    ASSERT_TRUE(window.WaitShown(false));

    // No segment yet: the first grab of a series comes through the socket, in bands.
    QImage first = utils::GrabRootAreaShared(QRect(0, 0, 1920, 1080));
    ASSERT_FALSE(first.isNull());
    EXPECT_EQ(utils::SharedGrabSegmentCount(), 0);
    EXPECT_EQ(first.format(), QImage::Format_RGB32);
    EXPECT_EQ(first.size(), QSize(1920, 1080));
    EXPECT_EQ(first.pixel(100, 200), kGreen);
    EXPECT_EQ(first.pixel(399, 349), kGreen);
    EXPECT_NE(first.pixel(400, 350), kGreen);
    {
        // An area away from the corner: its own top-left pixel is the window's.
        const QImage part = utils::GrabRootAreaShared(QRect(100, 200, 10, 10));
        ASSERT_EQ(part.size(), QSize(10, 10));
        EXPECT_EQ(part.pixel(0, 0), kGreen);
    }
    // The capture is done: a segment for each frame that was held at once (as the heads of one
    // capture are), each of the largest size that came through the socket.
    utils::PrimeSharedGrab();
    EXPECT_EQ(utils::SharedGrabSegmentCount(), 2);
    {
        // Through shared memory now, and pixel for pixel the frame the socket gave.
        const QImage same = utils::GrabRootAreaShared(QRect(0, 0, 1920, 1080));
        EXPECT_EQ(utils::SharedGrabSegmentCount(), 2);
        EXPECT_TRUE(same == first);
    }

    window.Move(1000, 600);
    {
        const QImage second = utils::GrabRootAreaShared(QRect(0, 0, 1920, 1080));
        ASSERT_FALSE(second.isNull());
        EXPECT_EQ(second.pixel(1000, 600), kGreen);
        EXPECT_NE(second.pixel(100, 200), kGreen);
        // The first frame is still what the screen showed when it was taken.
        EXPECT_EQ(first.pixel(100, 200), kGreen);
        EXPECT_NE(first.pixel(1000, 600), kGreen);
        // While the second frame holds the only segment of its size, the next grab takes the
        // socket and the segment made after it is a new one.
        const QImage third = utils::GrabRootAreaShared(QRect(0, 0, 1920, 1080));
        EXPECT_TRUE(third == second);
        EXPECT_EQ(utils::SharedGrabSegmentCount(), 2);
        utils::PrimeSharedGrab();
        EXPECT_EQ(utils::SharedGrabSegmentCount(), 3);
    }
    // Both frames are gone: the next grabs reuse their segments.
    QImage held = utils::GrabRootAreaShared(QRect(0, 0, 1920, 1080));
    EXPECT_EQ(held.pixel(1000, 600), kGreen);
    EXPECT_EQ(utils::GrabRootAreaShared(QRect(0, 0, 1920, 1080)).pixel(1000, 600), kGreen);
    utils::PrimeSharedGrab();
    EXPECT_EQ(utils::SharedGrabSegmentCount(), 3);

    // Idle, the free segments go; the one a frame still shows stays until the frame goes.
    ASSERT_TRUE(testsupport::WaitFor([] { return utils::SharedGrabSegmentCount() == 1; }, 20000));
    EXPECT_EQ(held.pixel(1000, 600), kGreen);
    held = QImage();
    EXPECT_TRUE(testsupport::WaitFor([] { return utils::SharedGrabSegmentCount() == 0; }, 20000));
    EXPECT_EQ(first.pixel(100, 200), kGreen);
}

// The server leaves the fourth byte of each pixel as it likes; the format promises it opaque, and
// what paints or converts the frame relies on that. Every pixel counts: the segment's is set in
// parts on several threads.
::testing::AssertionResult EveryPixelOpaque(const QImage& image) {
    for (int y = 0; y < image.height(); ++y) {
        const auto* row = reinterpret_cast<const uint32_t*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
            if ((row[x] >> 24) != 0xffu)
                return ::testing::AssertionFailure() << "pixel " << x << "," << y << " has alpha " << (row[x] >> 24);
    }
    return ::testing::AssertionSuccess();
}

TEST_F(SharedGrab, EveryPixelOfAFrameIsOpaqueWhicheverWayItCame) {
    const QRect root(0, 0, 1920, 1080);
    const QImage through_socket = utils::GrabRootAreaShared(root);
    ASSERT_EQ(through_socket.size(), root.size());
    EXPECT_TRUE(EveryPixelOpaque(through_socket));
    utils::PrimeSharedGrab();
    ASSERT_EQ(utils::SharedGrabSegmentCount(), 1);
    QImage through_segment = utils::GrabRootAreaShared(root);
    ASSERT_EQ(through_segment.size(), root.size());
    EXPECT_EQ(utils::SharedGrabSegmentCount(), 1);
    EXPECT_TRUE(EveryPixelOpaque(through_segment));
    // An area of odd width in the same segment, whose parts end within a row.
    through_segment = QImage();
    const QImage odd = utils::GrabRootAreaShared(QRect(3, 5, 1001, 777));
    ASSERT_EQ(odd.size(), QSize(1001, 777));
    EXPECT_EQ(utils::SharedGrabSegmentCount(), 1);
    EXPECT_TRUE(EveryPixelOpaque(odd));
}

TEST_F(SharedGrab, AnAreaOutsideTheRootOrEmptyGivesNoImage) {
    const QRect cases[] = {QRect(1900, 0, 40, 40), QRect(-1, 0, 10, 10), QRect(0, 1075, 10, 10), QRect(0, 0, 0, 5)};
    for (const QRect& area : cases) {
        SCOPED_TRACE(area.x());
        EXPECT_TRUE(utils::GrabRootAreaShared(area).isNull());
    }
}

TEST_F(SharedGrab, SwitchedOffItGivesNoImage) {
    utils::SetSharedGrabEnabled(false);
    EXPECT_TRUE(utils::GrabRootAreaShared(QRect(0, 0, 10, 10)).isNull());
    utils::SetSharedGrabEnabled(true);
    EXPECT_FALSE(utils::GrabRootAreaShared(QRect(0, 0, 10, 10)).isNull());
}

}  // namespace

TEST_F(SharedGrab, AnAreaCaptureEndedWithoutAnUploadLeavesASegmentForTheNext) {
    dudaruvovivo::Dudaruvovivo controller;
    QPointer<StillAreaDialog> dialog;
    controller.SetAreaDialogFactory(
        [&dialog](const std::shared_ptr<utils::SettingsBase>&, const QRect& screen, QScreen*,
                  const std::shared_ptr<dudaruvovivo::GraphicsViewController>&) {
            dialog = new StillAreaDialog(screen);
            return dialog.data();
        });
    controller.OpenAreaDialogs({QRect(0, 0, 1920, 1080)});
    ASSERT_FALSE(dialog.isNull());
    ASSERT_FALSE(dialog->still.isNull());
    // No segment was free: the still came through the socket.
    EXPECT_EQ(utils::SharedGrabSegmentCount(), 0);
    dialog->reject();  // Escape
    EXPECT_TRUE(testsupport::WaitFor([] { return utils::SharedGrabSegmentCount() == 1; }, 20000));
    EXPECT_TRUE(testsupport::WaitFor([&dialog] { return dialog.isNull(); }, 20000));
    // When no capture follows, the segment made for one is handed back all the same: the program
    // idles without a frame-sized mapping.
    EXPECT_TRUE(testsupport::WaitFor([] { return utils::SharedGrabSegmentCount() == 0; }, 30000));
}
