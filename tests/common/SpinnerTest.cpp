/*
 * Drives Spinner on a real QPushButton inside a parent widget, which SetUp builds afresh for each
 * test and hands to Init. Start, Stop and hand-fed timer ticks move the spinner, and the tests
 * check the button's text, icon and paint state, the timer, and the frame counter. ShownFrame
 * works out which frame is showing by comparing 16x16 renderings of the button's icon with each of
 * the spinner's frames. The last test alone waits on the real 70 ms clock.
 */
#include "common/Spinner.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitFor.h"

#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

class SpinnerTest : public ::testing::Test {
protected:
    // QWidgets cannot be built before the application object exists, so it is made once for the
    // whole suite.
    static void SetUpTestSuite() { testsupport::EnsureQtApp(); }
    void SetUp() override {
        // The button is parented to window_, and its "Sign in" text is what every Stop is expected
        // to put back.
        button_ = new QPushButton(QStringLiteral("Sign in"), &window_);
        spinner_.Init(button_);
    }

    // The frame the button shows, as an index into the spinner's frames; -1 for none.
    int ShownFrame() const {
        const QImage shown = button_->icon().pixmap(16, 16).toImage();
        if (shown.isNull()) return -1;
        for (size_t i = 0; i < spinner_.Frames().size(); ++i)
            if (spinner_.Frames()[i].pixmap(16, 16).toImage() == shown) return static_cast<int>(i);
        // -2 means an icon is showing that matches none of the frames, which is kept apart from -1
        // (no icon at all).
        return -2;
    }

    // Runs the frame clock by hand: one call is one 70 ms tick.
    void Tick(int n = 1) {
        // Emitting timeout directly runs the frame step at once, so Tick(10) moves ten frames with
        // no waiting.
        for (int i = 0; i < n; ++i) QMetaObject::invokeMethod(spinner_.Timer(), "timeout");
    }

    // Members are destroyed in reverse order, so window_, declared first, outlives spinner_, whose
    // timer it parents.
    QWidget window_;
    QPushButton* button_ = nullptr;
    Spinner spinner_;
};

TEST_F(SpinnerTest, LoadsElevenDistinctFramesAndOwnsItsTimerThroughTheDialog) {
    ASSERT_EQ(spinner_.Frames().size(), 11u);
    for (size_t i = 0; i < 11; ++i) {
        ASSERT_FALSE(spinner_.Frames()[i].isNull()) << i;
        EXPECT_EQ(spinner_.Frames()[i].availableSizes().value(0), QSize(16, 16));
        if (i > 0) {
            EXPECT_NE(spinner_.Frames()[i].pixmap(16, 16).toImage(), spinner_.Frames()[i - 1].pixmap(16, 16).toImage());
        }
    }
    // The timer belongs to the button's parent widget, so Qt deletes it along with that widget.
    EXPECT_EQ(spinner_.Timer()->parent(), &window_);
}

TEST_F(SpinnerTest, BlanksTheTextWithoutShowingItUntilTheFirstFrameAndCyclesAfterEleven) {
    spinner_.Start();
    EXPECT_TRUE(spinner_.IsRunning());
    EXPECT_EQ(button_->text(), QString());
    // Painting stays off until the first tick, so the blank text is never drawn before a frame
    // replaces it.
    EXPECT_FALSE(button_->updatesEnabled());
    EXPECT_EQ(spinner_.Timer()->interval(), 70);
    EXPECT_TRUE(spinner_.Timer()->isActive());

    Tick();
    EXPECT_TRUE(button_->updatesEnabled());
    EXPECT_EQ(ShownFrame(), 0);
    // One tick shows frame 0, ten more reach frame 10 (the eleventh), and the twelfth wraps back
    // to 0 while the counter keeps counting up to 12.
    Tick(10);
    EXPECT_EQ(ShownFrame(), 10);
    Tick();
    EXPECT_EQ(ShownFrame(), 0);
    EXPECT_EQ(spinner_.FrameCounter(), 12u);
}

TEST_F(SpinnerTest, StopRestoresTheButtonAndARestartBeginsAtTheFirstFrame) {
    // Stopped before the first tick: the text is back and no frame was ever shown.
    spinner_.Start();
    spinner_.Stop();
    EXPECT_EQ(button_->text(), QStringLiteral("Sign in"));
    EXPECT_TRUE(button_->updatesEnabled());
    EXPECT_TRUE(button_->icon().isNull());
    EXPECT_FALSE(spinner_.Timer()->isActive());

    spinner_.Start();
    Tick(5);
    spinner_.Stop();
    // Stop sets the counter back to 0, which is why the later restart shows frame 0 again.
    EXPECT_EQ(spinner_.FrameCounter(), 0u);
    EXPECT_TRUE(button_->icon().isNull());
    // A second stop changes nothing.
    button_->setText(QStringLiteral("changed"));
    spinner_.Stop();
    EXPECT_EQ(button_->text(), QStringLiteral("changed"));

    spinner_.Start();
    Tick();
    EXPECT_EQ(ShownFrame(), 0);
    spinner_.Stop();
}

TEST_F(SpinnerTest, ASecondStartWhileRunningKeepsTheTextToRestore) {
    spinner_.Start();
    Tick(3);
    // The second Start does not save the blank text as the text to restore, and it does not reset
    // the frame: three ticks showed frame 2, and it still does.
    spinner_.Start();
    EXPECT_EQ(ShownFrame(), 2);  // still turning where it was
    spinner_.Stop();
    EXPECT_EQ(button_->text(), QStringLiteral("Sign in"));
}

TEST_F(SpinnerTest, TheRealClockTurnsTheFrames) {
    spinner_.Start();
    // This passes once the real timer has fired at least twice within WaitFor's limit.
    EXPECT_TRUE(testsupport::WaitFor([&] { return spinner_.FrameCounter() >= 2u; }, 20000));
    spinner_.Stop();
}

}  // namespace
