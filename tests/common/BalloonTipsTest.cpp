// The toolkit's own balloons (no notification service on the desktop) on a private X server with a
// tray host: they go after their time once the pointer is off them, and none is in a capture.

#include "common/BalloonTips.h"
#include "common/NotificationIcon.h"
#include "common/dudaruvovivo/DudaruvovivoUtils.h"
#include "common/linux/ScreenGrabNative.h"
#include "tests/support/DialogLook.h"
#include "tests/support/Slowdown.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitFor.h"
#include "tests/support/XTestDisplay.h"

#include <QCursor>
#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

using testsupport::WaitFor;

class BalloonOnXTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testsupport::QtOnPrivateXvfb().Running());
        display_ = testsupport::QtOnPrivateXvfb().Display();
        trayer_ = std::make_unique<testsupport::BackgroundProcess>(
            std::vector<std::string>{"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                                     "--height", "24", "--transparent", "false"},
            std::vector<std::string>{"DISPLAY=" + display_});
        ASSERT_TRUE(WaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000));
        icon_ = std::make_unique<NotificationIconQt<IconSimple>>(nullptr);
        icon_->Show("Dudaruvovivo Talvex");
        // Docked: the balloons open at the icon.
        ASSERT_TRUE(WaitFor([this] { return icon_->TrayIcon().geometry().x() > 0; }, 10000));
        MovePointer(QPoint(200, 700));
    }
    void TearDown() override {
        utils::SetRepaintBound(bound_);
        balloon_tips::CloseVisible();
        icon_.reset();
        trayer_.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void MovePointer(const QPoint& to) {
        ASSERT_EQ(testsupport::RunCommand({"env", "DISPLAY=" + display_, "xdotool", "mousemove",
                                           std::to_string(to.x()), std::to_string(to.y())}),
                  0);
        ASSERT_TRUE(WaitFor([&] { return QCursor::pos() == to; }));
    }
    // Shows a balloon; its place on the screen.
    QRect ShowBalloon(const std::string& text, int msecs) {
        icon_->ShowMessage("Dudaruvovivo Talvex", text, msecs);
        QPointer<QWidget> tip = balloon_tips::Visible();
        EXPECT_FALSE(tip.isNull());
        if (!tip) return QRect();
        EXPECT_TRUE(tip->isVisible());
        return tip->frameGeometry();
    }
    // What the root window shows in the rectangle, straight from the server.
    QImage Shown(const QRect& rect) {
        return QGuiApplication::primaryScreen()->grabWindow(0, rect.x(), rect.y(), rect.width(), rect.height()).toImage();
    }
    // The balloon's place, learnt from one shown and closed again.
    QRect BalloonPlace() {
        const QRect place = ShowBalloon("Link copied", 60000);
        EXPECT_TRUE(place.isValid());
        balloon_tips::CloseVisible();
        EXPECT_TRUE(WaitFor([] { return balloon_tips::Visible() == nullptr; }));
        return place;
    }
    // A loaded machine may draw later than the product's bound for the rest: a test whose windows
    // draw late lengthens the bound by the tests' slowdown; it is put back afterwards.
    void LengthenRepaintBound() {
        utils::SetRepaintBound(std::chrono::milliseconds(qRound(80 * testsupport::Slowdown() * 4)));
    }
    // `part`, the picture of `rect`, with the tray icon's own pixels blacked out.
    QImage WithoutTrayIcon(QImage part, const QRect& rect) {
        const QRect icon = icon_->TrayIcon().geometry().translated(-rect.topLeft()).intersected(part.rect());
        for (int y = icon.top(); y <= icon.bottom(); ++y)
            for (int x = icon.left(); x <= icon.right(); ++x) part.setPixel(x, y, 0xff000000u);
        return part;
    }
    // The capture's part at `place`, kept under TALVEX_SHOTS_DIR when it is not `expected`.
    QImage CapturedAt(const QRect& place, const QImage& expected, const QString& name) {
        const QImage captured = GrabAllScreens().toImage().copy(place).convertToFormat(expected.format());
        const char* folder = std::getenv("TALVEX_SHOTS_DIR");
        if (captured != expected && folder && *folder) {
            captured.save(QString("%1/%2-captured.png").arg(folder, name));
            expected.save(QString("%1/%2-expected.png").arg(folder, name));
        }
        return captured;
    }

    std::string display_;
    const std::chrono::milliseconds bound_ = utils::RepaintBound();
    std::unique_ptr<testsupport::BackgroundProcess> trayer_;
    std::unique_ptr<NotificationIconQt<IconSimple>> icon_;
};

// After a click in the tray menu the pointer rests where the balloon opens. It stays while the
// pointer is on it, however long, and goes once the pointer has left.
TEST_F(BalloonOnXTest, ABalloonUnderThePointerGoesOnceThePointerHasLeft) {
    const QRect place = ShowBalloon("Link copied", 1000);
    ASSERT_TRUE(place.isValid());
    balloon_tips::CloseVisible();
    ASSERT_TRUE(WaitFor([] { return balloon_tips::Visible() == nullptr; }));

    MovePointer(place.center());
    const QRect again = ShowBalloon("Link copied", 1000);
    ASSERT_EQ(again, place);
    // The pointer moves a little on it, so that the toolkit knows it is there.
    MovePointer(place.center() + QPoint(2, 2));
    QPointer<QWidget> tip = balloon_tips::Visible();
    // Well past its time, with the pointer on it: still there.
    QTest::qWait(testsupport::Scaled(3000));
    ASSERT_FALSE(tip.isNull());
    EXPECT_TRUE(tip->isVisible());

    MovePointer(QPoint(200, 700));
    EXPECT_TRUE(WaitFor([&] { return tip.isNull() || !tip->isVisible(); }, 10000))
        << "a balloon the pointer has left stays on the screen";
}

TEST_F(BalloonOnXTest, ABalloonNotUnderThePointerGoesAfterItsTime) {
    ShowBalloon("Saving...", 1000);
    QPointer<QWidget> tip = balloon_tips::Visible();
    ASSERT_FALSE(tip.isNull());
    testsupport::Shot(tip, "balloon");
    EXPECT_TRUE(WaitFor([&] { return tip.isNull() || !tip->isVisible(); }, 10000));
}

// The capture shows what is under the balloon, not the balloon; the balloon is gone afterwards.
TEST_F(BalloonOnXTest, NoBalloonIsInAFullScreenCapture) {
    // The spot where it opens, and what is there without it.
    const QRect place = BalloonPlace();
    ASSERT_FALSE(HasFailure());
    QImage bare;
    ASSERT_TRUE(WaitFor([&] {
        bare = Shown(place);
        return !bare.isNull() && Shown(place) == bare;
    }));

    ShowBalloon("Link copied", 60000);
    ASSERT_TRUE(WaitFor([&] { return Shown(place) != bare; })) << "the balloon never showed";
    const QImage captured = CapturedAt(place, bare, "balloon-over-root");
    // The tray icon beside the balloon's arrow is painted again where the arrow was, over the
    // tray's background: its edge comes out a shade apart from one painting to the next.
    EXPECT_TRUE(WithoutTrayIcon(captured, place) == WithoutTrayIcon(bare, place)) << "the balloon is in the capture";
    EXPECT_EQ(balloon_tips::Visible(), nullptr);
}

// Under the balloon a window of another program that draws itself only once it is uncovered, at
// once or some time later, with no background of its own (the balloon stays on it until it draws)
// or with one (the server fills the uncovered part with it at once): the capture shows the window
// as it draws itself, neither the balloon nor what the window showed before it drew.
TEST_F(BalloonOnXTest, NoBalloonIsInACaptureOverAWindowThatDrawsItselfWhenUncovered) {
    const QRect place = BalloonPlace();
    ASSERT_FALSE(HasFailure());
    // The window draws 20 ms late.
    LengthenRepaintBound();
    struct Case {
        int delay_ms;
        bool background;
        int halves_apart_ms;  // a window that draws its right half later
    };
    for (const Case c : {Case{0, false, 0}, Case{20, false, 0}, Case{20, true, 0}, Case{0, true, 20}}) {
        SCOPED_TRACE(std::to_string(c.delay_ms) + " ms, " + (c.background ? "a background" : "no background") +
                     ", halves " + std::to_string(c.halves_apart_ms) + " ms apart");
        const QRect covers = place.adjusted(-20, -20, 20, 20);
        testsupport::XRedrawingWindow window(display_, covers, c.delay_ms, c.background, c.halves_apart_ms);
        ASSERT_TRUE(window.Ok());
        ASSERT_TRUE(window.WaitDrawn(1));
        const QImage drawn = window.Pattern().copy(place.translated(-covers.topLeft()));
        ASSERT_TRUE(WaitFor([&] { return Shown(place).convertToFormat(QImage::Format_RGB32) == drawn; }));

        ShowBalloon("Link copied", 60000);
        ASSERT_TRUE(WaitFor([&] { return Shown(place).convertToFormat(QImage::Format_RGB32) != drawn; }))
            << "the balloon never showed";
        const QImage captured = CapturedAt(
            place, drawn, QString("balloon-left-%1ms-%2-%3").arg(c.delay_ms).arg(c.background).arg(c.halves_apart_ms));
        EXPECT_TRUE(captured == drawn) << "the balloon, or what it left, is in the capture";
        EXPECT_EQ(balloon_tips::Visible(), nullptr);
    }
}

// Under the balloon a window of another program that, told to draw what was uncovered, clears it
// at once and draws its content 30 ms later, as a toolkit does on its next turn. Captures back to
// back, each meeting the balloon that the one before it left: every one shows the content, neither
// the balloon nor the cleared window.
TEST_F(BalloonOnXTest, BackToBackCapturesShowAWindowThatClearsFirstWithItsContent) {
    const QRect place = BalloonPlace();
    ASSERT_FALSE(HasFailure());
    LengthenRepaintBound();
    const QRect covers = place.adjusted(-20, -20, 20, 20);
    testsupport::XRedrawingWindow window(display_, covers, 0, true, 0, 30);
    ASSERT_TRUE(window.Ok());
    ASSERT_TRUE(window.WaitDrawn(1));
    const QImage drawn = window.Pattern().copy(place.translated(-covers.topLeft()));
    ASSERT_TRUE(WaitFor([&] { return Shown(place).convertToFormat(QImage::Format_RGB32) == drawn; }));

    ShowBalloon("Link copied", 60000);
    for (int capture = 1; capture <= 6; ++capture) {
        SCOPED_TRACE("capture " + std::to_string(capture));
        ASSERT_TRUE(WaitFor([&] { return Shown(place).convertToFormat(QImage::Format_RGB32) != drawn; }))
            << "the balloon never showed";
        const QImage captured = CapturedAt(place, drawn, QString("balloon-cleared-%1").arg(capture));
        EXPECT_TRUE(captured == drawn) << "the capture lacks what the window draws under the balloon";
        EXPECT_EQ(balloon_tips::Visible(), nullptr);
        // The capture's own balloon, which the next one meets.
        ShowBalloon(capture % 2 ? "Saving..." : "Link copied", 60000);
    }
}

// Under the balloon a window of this program (its own toolkit draws it, on the thread that
// grabs): the capture shows the window as it is, not the balloon's last pixels.
TEST_F(BalloonOnXTest, NoBalloonIsInACaptureOverAWindowOfTheProgram) {
    const QRect place = BalloonPlace();
    ASSERT_FALSE(HasFailure());
    QLabel window;
    window.setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    window.setText("Settings: a window of the program under the balloon, lines of text.\n"
                   "Настройки: окно программы под всплывающей подсказкой.");
    window.setAutoFillBackground(true);
    window.setStyleSheet("background: #e8f0ff; color: #202020; font-size: 15px;");
    window.setGeometry(place.adjusted(-40, -30, 30, 40));
    window.show();
    ASSERT_TRUE(WaitFor([&] { return window.windowHandle() && window.windowHandle()->isExposed(); }));
    QImage bare;
    ASSERT_TRUE(WaitFor([&] {
        bare = Shown(place).convertToFormat(QImage::Format_RGB32);
        return Shown(place).convertToFormat(QImage::Format_RGB32) == bare && bare.pixel(0, 0) == qRgb(0xe8, 0xf0, 0xff);
    })) << "the window never showed under the balloon";

    for (const char* text : {"Saving...", "Link copied"}) {
        SCOPED_TRACE(text);
        ShowBalloon(text, 60000);
        ASSERT_TRUE(WaitFor([&] { return Shown(place).convertToFormat(QImage::Format_RGB32) != bare; }))
            << "the balloon never showed";
        const QImage captured = CapturedAt(place, bare, QString("balloon-over-own-%1").arg(text[0]));
        EXPECT_TRUE(captured == bare) << "the balloon is in the capture over the program's window";
        EXPECT_EQ(balloon_tips::Visible(), nullptr);
    }
}

}  // namespace
