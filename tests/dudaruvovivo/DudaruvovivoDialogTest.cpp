#include "dudaruvovivo/DudaruvovivoDialog.h"
#include "common/Settings.h"
#include "common/dudaruvovivo/GraphicsViewController.h"
#include "dudaruvovivo/RectController.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitFor.h"
#include "tests/support/XTestDisplay.h"

#include <QApplication>
#include <QGraphicsPixmapItem>
#include <QGraphicsView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using dudaruvovivo::DudaruvovivoDialog;
using dudaruvovivo::GraphicsViewController;

namespace {

const QRgb kRoot = qRgb(0x33, 0x66, 0x99);

// The selection dialog on a private 1920x1080 X server whose root is one known colour, so that
// what the dialog grabs is known.
class SelectionDialog : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testsupport::QtOnPrivateXvfb().Running());
        ASSERT_EQ(testsupport::RunCommand({"env", "DISPLAY=" + testsupport::QtOnPrivateXvfb().Display(), "xsetroot",
                                           "-solid", "#336699"}),
                  0);
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(home_.ConfigDir()));
        settings_ = std::make_shared<utils::Settings>(QSettings::UserScope, QStringLiteral("Talvex"),
                                                      QStringLiteral("Talvex_Dudaruvovivo"), nullptr);
    }

    DudaruvovivoDialog* Open() {
        dialog_ = new DudaruvovivoDialog(nullptr, settings_, QRect(0, 0, 1920, 1080), views_);
        dialog_->show();
        return dialog_;
    }
    void TearDown() override { delete dialog_.data(); }

    // Sends a mouse event straight to the view's viewport, where the dialog listens.
    void Mouse(QEvent::Type type, const QPoint& at, Qt::MouseButton button = Qt::LeftButton) {
        const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
        QMouseEvent event(type, at, dialog_->mapToGlobal(at), button, held, Qt::NoModifier);
        QApplication::sendEvent(dialog_->View()->viewport(), &event);
    }
    // Whether the dialog took the key for itself.
    bool Key(int key) {
        QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(dialog_, &event);
        return event.isAccepted();
    }
    QImage ShownImage() const { return dialog_->ScreenImageItem()->pixmap().toImage().convertToFormat(QImage::Format_RGB32); }

    testsupport::TempHome home_;
    std::shared_ptr<utils::Settings> settings_;
    std::shared_ptr<GraphicsViewController> views_ = std::make_shared<GraphicsViewController>();
    QPointer<DudaruvovivoDialog> dialog_;
};

}  // namespace

TEST(SelectionDialogGeometry, AClickWithoutDragSelects200By200AroundItWithinTheScreen) {
    const QSize screen(1920, 1080);
    struct Case {
        QRect reported;
        QPoint top_left, bottom_right;
    };
    const Case cases[] = {
        {QRect(500, 400, 0, 0), {400, 300}, {599, 499}},
        {QRect(20, 20, 0, 0), {0, 0}, {119, 119}},
        {QRect(1900, 1070, 0, 0), {1800, 970}, {1919, 1079}},
        // Only the empty direction grows.
        {QRect(500, 400, 0, 50), {400, 400}, {599, 449}},
        {QRect(500, 400, 30, 0), {500, 300}, {529, 499}},
        {QRect(10, 20, 300, 200), {10, 20}, {309, 219}},
    };
    for (const Case& c : cases) {
        const QRect s = DudaruvovivoDialog::AdjustSelection(c.reported, screen);
        EXPECT_EQ(s.topLeft(), c.top_left) << c.reported.x() << "," << c.reported.y();
        EXPECT_EQ(s.bottomRight(), c.bottom_right) << c.reported.x() << "," << c.reported.y();
    }
}

TEST(SelectionDialogGeometry, PanelGoesBelowThenAboveThenAboveTheBottomEdge) {
    const QSize screen(1920, 1080);
    const QSize panel(600, 48);
    struct Case {
        QRect selection;
        QPoint panel_at;
    };
    const Case cases[] = {
        // Bottom row 1011: 1021 + 48 + 10 still fits below.
        {QRect(QPoint(800, 500), QPoint(1199, 1011)), {700, 1021}},
        // Bottom row 1012: no room below, so above the selection.
        {QRect(QPoint(800, 500), QPoint(1199, 1012)), {700, 442}},
        // No room above either: 10 px above the screen's bottom edge.
        {QRect(QPoint(800, 40), QPoint(1199, 1012)), {700, 1022}},
        // The whole screen: centred, 10 px above the bottom.
        {QRect(0, 0, 1920, 1080), {660, 1022}},
        // Kept inside the screen horizontally.
        {QRect(10, 100, 100, 100), {0, 209}},
        {QRect(1850, 100, 60, 100), {1320, 209}},
        // A selection narrower than the panel by an odd number: the half is truncated.
        {QRect(1000, 100, 101, 100), {751, 209}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DudaruvovivoDialog::PanelPosition(c.selection, panel, screen), c.panel_at)
            << c.selection.x() << "," << c.selection.y() << " " << c.selection.width() << "x" << c.selection.height();
    // A panel wider than the screen starts at its left edge.
    EXPECT_EQ(DudaruvovivoDialog::PanelPosition(QRect(0, 0, 100, 100), QSize(800, 48), QSize(640, 480)).x(), 0);
}

TEST(SelectionDialogGeometry, DarkenedStillIsGreyAtHalfBrightness) {
    struct Case {
        QRgb in, out;
    };
    // grey = (11 r + 16 g + 5 b) >> 5, then halved in value.
    const Case cases[] = {
        {qRgb(255, 255, 255), qRgb(127, 127, 127)}, {qRgb(0, 0, 0), qRgb(0, 0, 0)},
        {qRgb(255, 0, 0), qRgb(43, 43, 43)},       {qRgb(0, 255, 0), qRgb(63, 63, 63)},
        {qRgb(0, 0, 255), qRgb(19, 19, 19)},       {qRgb(0x33, 0x66, 0x99), qRgb(46, 46, 46)},
    };
    QImage image(static_cast<int>(std::size(cases)), 1, QImage::Format_ARGB32);
    for (int i = 0; i < image.width(); ++i) image.setPixel(i, 0, cases[i].in);
    image.setDevicePixelRatio(2);
    const QImage dark = DudaruvovivoDialog::MakeDarkenedImage(image);
    ASSERT_EQ(dark.size(), image.size());
    EXPECT_EQ(dark.devicePixelRatio(), 2);
    for (int i = 0; i < image.width(); ++i)
        EXPECT_EQ(dark.pixel(i, 0), cases[i].out) << std::hex << cases[i].in;
}

TEST_F(SelectionDialog, CoversItsScreenWithTheStillKeptOnTop) {
    Open();
    EXPECT_TRUE(dialog_->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(dialog_->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(dialog_->windowFlags() & Qt::X11BypassWindowManagerHint);
    EXPECT_TRUE(dialog_->testAttribute(Qt::WA_DeleteOnClose));
    EXPECT_EQ(dialog_->GrabbedImage().size(), QSize(1920, 1080));
    EXPECT_EQ(dialog_->GrabbedImage().pixel(700, 500), kRoot);
    EXPECT_EQ(dialog_->View()->sceneRect(), QRectF(0, 0, 1920, 1080));
    EXPECT_EQ(dialog_->geometry(), QRect(0, 0, 1920, 1080));
    // Until the press the still is the screen as it was.
    EXPECT_EQ(ShownImage().pixel(700, 500), kRoot);
    EXPECT_EQ(dialog_->GetPhase(), DudaruvovivoDialog::kSelecting);
}

TEST_F(SelectionDialog, LeftPressDarkensTheStillAndStartsTheSelectionOtherButtonsDoNot) {
    Open();
    QSignalSpy begin(dialog_.data(), &DudaruvovivoDialog::BeginEditing);
    QSignalSpy moved(dialog_.data(), &DudaruvovivoDialog::MouseMoved);

    Mouse(QEvent::MouseButtonPress, QPoint(300, 300), Qt::RightButton);
    EXPECT_EQ(begin.size(), 0);
    EXPECT_EQ(ShownImage().pixel(700, 500), kRoot);
    // A move with any button held still moves the crosshair.
    Mouse(QEvent::MouseMove, QPoint(320, 330), Qt::RightButton);
    EXPECT_EQ(moved.size(), 1);
    EXPECT_EQ(dialog_->GetRectController()->VerticalCrosshair()->line().x1(), 320);

    Mouse(QEvent::MouseButtonPress, QPoint(100, 100));
    EXPECT_EQ(begin.size(), 1);
    EXPECT_EQ(ShownImage().pixel(700, 500), qRgb(46, 46, 46));
    Mouse(QEvent::MouseMove, QPoint(50, 300));
    EXPECT_EQ(moved.size(), 2);
    Mouse(QEvent::MouseButtonRelease, QPoint(50, 300));
    EXPECT_EQ(dialog_->GetRectController()->GetState(), dudaruvovivo::RectController::kFinished);
    // The editing phase begins once the release's handling has returned.
    EXPECT_EQ(dialog_->GetPhase(), DudaruvovivoDialog::kSelecting);
    ASSERT_TRUE(testsupport::WaitFor([&] { return dialog_->GetPhase() == int(DudaruvovivoDialog::kEditing); }));
}

TEST_F(SelectionDialog, ABlockedDialogLeavesTheMouseAlone) {
    Open();
    QSignalSpy begin(dialog_.data(), &DudaruvovivoDialog::BeginEditing);
    dialog_->BlockMe();
    EXPECT_EQ(dialog_->View()->cursor().shape(), Qt::ArrowCursor);
    Mouse(QEvent::MouseButtonPress, QPoint(100, 100));
    Mouse(QEvent::MouseButtonRelease, QPoint(200, 200));
    EXPECT_EQ(begin.size(), 0);
    EXPECT_EQ(dialog_->GetRectController()->GetState(), dudaruvovivo::RectController::kBeforePress);
    EXPECT_EQ(ShownImage().pixel(700, 500), kRoot);
}

TEST_F(SelectionDialog, EscapeClosesReturnDoesNothing) {
    Open();
    QPointer<QGraphicsView> view = dialog_->View();
    // Swallowed, so that nothing around the dialog acts on them either.
    for (int key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space, Qt::Key_A}) EXPECT_TRUE(Key(key)) << key;
    QTest::qWait(50);
    ASSERT_FALSE(dialog_.isNull());
    EXPECT_TRUE(dialog_->isVisible());

    Key(Qt::Key_Escape);
    ASSERT_TRUE(testsupport::WaitFor([&] { return dialog_.isNull(); }));
    // The view outlives its dialog for a moment, out of its hands.
    ASSERT_FALSE(view.isNull());
    EXPECT_EQ(view->parentWidget(), nullptr);
    ASSERT_TRUE(testsupport::WaitFor([&] { return view.isNull(); }));
}
