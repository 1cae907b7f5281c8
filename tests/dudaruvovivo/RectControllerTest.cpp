#include "dudaruvovivo/RectController.h"
#include "dudaruvovivo/SelRectSizeRenderer.h"
#include "tests/support/TestSupport.h"

#include <QGraphicsLineItem>
#include <QGraphicsScene>
#include <QGraphicsTextItem>
#include <QGraphicsView>
#include <QPainter>
#include <QSignalSpy>

#include <gtest/gtest.h>

using dudaruvovivo::RectController;

namespace {

// A 1920x1080 scene in a view with no frame and no scroll bars, as the selection dialog has it,
// and a controller that has begun its phase with the cursor on this screen.
class RectControllerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testsupport::EnsureQtApp(); }
    void SetUp() override {
        view_.setFrameStyle(0);
        view_.setScene(&scene_);
        view_.setSceneRect(0, 0, 1920, 1080);
        image_ = QImage(1920, 1080, QImage::Format_RGB32);
        image_.fill(QColor("#336699"));
    }

    RectController* StartedController(bool cursor_here = true) {
        auto* controller = new RectController(&owner_, &view_);
        controller->SetImage(image_);
        controller->Start(cursor_here);
        return controller;
    }

    QObject owner_;
    QGraphicsScene scene_;
    QGraphicsView view_;
    QImage image_;
};

QRect Finished(QSignalSpy& spy) { return spy.takeFirst().at(0).toRect(); }

}  // namespace

TEST_F(RectControllerTest, DragReportsTheNormalisedRectangleAndLabelsItsCorner) {
    struct Case {
        QPoint press, release;
        QRect reported;
        QPointF label_anchor;
    };
    const Case cases[] = {
        {{100, 100}, {50, 300}, QRect(50, 100, 50, 200), {100, 300}},
        {{300, 200}, {700, 500}, QRect(300, 200, 400, 300), {700, 500}},
        {{700, 500}, {300, 200}, QRect(300, 200, 400, 300), {700, 500}},
        // A release at the press point: an empty rectangle at that point (the dialog widens it).
        {{500, 400}, {500, 400}, QRect(500, 400, 0, 0), {500, 400}},
    };
    for (const Case& c : cases) {
        RectController* controller = StartedController();
        QSignalSpy finished(controller, &RectController::FinishSelectRect);
        controller->OnMousePress(c.press);
        controller->OnMouseMove((c.press + c.release) / 2);
        controller->OnMouseRelease(c.release);
        ASSERT_EQ(finished.size(), 1);
        const QRect reported = Finished(finished);
        EXPECT_EQ(reported.topLeft(), c.reported.topLeft()) << c.press.x() << "," << c.press.y();
        EXPECT_EQ(reported.size(), c.reported.size()) << c.press.x() << "," << c.press.y();
        auto label = controller->GetSizeLabel();
        ASSERT_TRUE(label);
        EXPECT_EQ(label->Anchor(), c.label_anchor);
        EXPECT_EQ(label->WidthValue()->toPlainText(), QString("%1 px").arg(c.reported.width()));
        EXPECT_EQ(label->HeightValue()->toPlainText(), QString("%1 px").arg(c.reported.height()));
        EXPECT_EQ(controller->GetState(), RectController::kFinished);
        // The four lines go at the release; the bright rectangle and the label stay.
        EXPECT_EQ(controller->VerticalCrosshair(), nullptr);
        EXPECT_EQ(controller->VerticalSelectionLine(), nullptr);
        ASSERT_NE(controller->GetSelectedRect(), nullptr);
        EXPECT_EQ(controller->GetSelectedRect()->scene(), &scene_);
        delete controller;
    }
    // Every controller took its own items with it; only the size labels stay with the scene.
    for (QGraphicsItem* item : scene_.items()) EXPECT_NE(dynamic_cast<QGraphicsTextItem*>(item), nullptr);
}

TEST_F(RectControllerTest, LinesCrossTheWholeScreenThroughBothCorners) {
    RectController* controller = StartedController();
    controller->OnMousePress(QPoint(100, 100));
    controller->OnMouseMove(QPoint(400, 250));
    EXPECT_EQ(controller->VerticalCrosshair()->line(), QLineF(100, 0, 100, 1080));
    EXPECT_EQ(controller->HorizontalCrosshair()->line(), QLineF(0, 100, 1920, 100));
    EXPECT_EQ(controller->VerticalSelectionLine()->line(), QLineF(400, 0, 400, 1080));
    EXPECT_EQ(controller->HorizontalSelectionLine()->line(), QLineF(0, 250, 1920, 250));
    EXPECT_EQ(controller->GetSelectedRect()->rect(), QRectF(100, 100, 300, 150));
    EXPECT_DOUBLE_EQ(controller->VerticalCrosshair()->zValue(), 0.91);
    EXPECT_DOUBLE_EQ(controller->VerticalSelectionLine()->zValue(), 1.0);
    EXPECT_DOUBLE_EQ(controller->GetSelectedRect()->zValue(), 2.0);
    // Nothing is reported before the release; a release with nothing pressed reports nothing.
    QSignalSpy finished(controller, &RectController::FinishSelectRect);
    RectController* idle = StartedController();
    QSignalSpy idle_finished(idle, &RectController::FinishSelectRect);
    idle->OnMouseRelease(QPoint(10, 10));
    EXPECT_EQ(idle_finished.size(), 0);
    EXPECT_EQ(finished.size(), 0);
}

TEST_F(RectControllerTest, HintFollowsTheCrosshairUntilThePressAndNeverReturns) {
    RectController* controller = StartedController();
    auto* hint = controller->GetHint();
    ASSERT_TRUE(hint && hint->Text() && hint->Box());
    EXPECT_EQ(hint->Text()->toPlainText(), "Use the cursor to select\nthe screen area");
    EXPECT_DOUBLE_EQ(hint->Text()->zValue(), 0.94);
    EXPECT_DOUBLE_EQ(hint->Box()->zValue(), 0.93);

    controller->OnMouseMove(QPoint(800, 600));
    EXPECT_EQ(controller->VerticalCrosshair()->line(), QLineF(800, 0, 800, 1080));
    EXPECT_EQ(controller->HorizontalCrosshair()->line(), QLineF(0, 600, 1920, 600));
    // The box sits up and left of the cursor, its bottom-right corner 16 px away in both
    // directions, with 8 px of margin around the text.
    const QRectF box = hint->Box()->mapRectToScene(hint->Box()->boundingRect());
    const QRectF text = hint->Text()->mapRectToScene(hint->Text()->boundingRect());
    EXPECT_NEAR(box.right(), 800 - 16, 1e-9);
    EXPECT_NEAR(box.bottom(), 600 - 16, 1e-9);
    EXPECT_EQ(box.adjusted(8, 8, -8, -8), text);

    controller->OnMousePress(QPoint(800, 600));
    EXPECT_FALSE(hint->HasItems());
    controller->OnMouseMove(QPoint(900, 700));
    controller->OnMouseRelease(QPoint(900, 700));
    EXPECT_FALSE(hint->HasItems());
    for (QGraphicsItem* item : scene_.items()) {
        if (auto* text_item = dynamic_cast<QGraphicsTextItem*>(item)) {
            EXPECT_FALSE(text_item->toPlainText().contains("cursor"));
        }
    }
}

TEST_F(RectControllerTest, CrosshairHiddenOnAScreenWithoutTheCursorUntilTheMouseComes) {
    RectController* controller = StartedController(false);
    EXPECT_FALSE(controller->VerticalCrosshair()->isVisible());
    EXPECT_FALSE(controller->HorizontalCrosshair()->isVisible());
    EXPECT_TRUE(controller->GetHint()->Text()->isVisible());
    controller->OnMouseMove(QPoint(10, 20));
    EXPECT_TRUE(controller->VerticalCrosshair()->isVisible());
    EXPECT_TRUE(controller->HorizontalCrosshair()->isVisible());

    // The mouse went over another screen.
    controller->HideLines();
    EXPECT_FALSE(controller->VerticalCrosshair()->isVisible());
    EXPECT_FALSE(controller->GetHint()->Text()->isVisible());
    EXPECT_FALSE(controller->GetHint()->Box()->isVisible());
}

TEST_F(RectControllerTest, SelectedRectShowsTheScreenPixelsAtTheImagesOwnScale) {
    // A two-colour image of twice the logical size: the left half red, the right half blue in
    // device pixels. The selection (450..550) straddles the logical middle at 480.
    QImage image(1920, 1080, QImage::Format_RGB32);
    image.fill(Qt::red);
    QPainter(&image).fillRect(960, 0, 960, 1080, Qt::blue);
    image.setDevicePixelRatio(2);
    QGraphicsScene scene(0, 0, 960, 540);
    auto* item = new dudaruvovivo::SelectedRect(image);
    item->setPen(Qt::NoPen);
    item->setRect(450, 100, 100, 50);
    scene.addItem(item);

    QImage canvas(960, 540, QImage::Format_RGB32);
    canvas.fill(Qt::black);
    QPainter painter(&canvas);
    scene.render(&painter, QRectF(0, 0, 960, 540), QRectF(0, 0, 960, 540));
    painter.end();
    EXPECT_EQ(canvas.pixel(455, 120), QColor(Qt::red).rgb());
    EXPECT_EQ(canvas.pixel(475, 120), QColor(Qt::red).rgb());
    EXPECT_EQ(canvas.pixel(485, 120), QColor(Qt::blue).rgb());
    EXPECT_EQ(canvas.pixel(545, 145), QColor(Qt::blue).rgb());
    EXPECT_EQ(canvas.pixel(445, 120), QColor(Qt::black).rgb());
    EXPECT_EQ(canvas.pixel(500, 155), QColor(Qt::black).rgb());
}
