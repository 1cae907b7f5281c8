/*
 * Tests for the drawing tool controllers. Each test builds a controller directly and drives it
 * through UpdateGeometry with a from point, a to point, a boolean flag and an in/out width. It
 * then checks the rectangle returned, the width written back, the Qt graphics item the controller
 * keeps and the kind of marker creator it makes. The path kinds share style and FitToWidth checks
 * through PathControllers, while the counter, selection, blur and text controllers get their own.
 * The text tests also drive the in-place editor with real key and focus events and watch its
 * change handlers.
 */
#include "dudaruvovivo/MarkerCreatorBase.h"
#include "dudaruvovivo/ToolControllerArea.h"
#include "dudaruvovivo/ToolControllerPath.h"
#include "dudaruvovivo/ToolControllerText.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QFocusEvent>
#include <QTest>
#include <QTextDocument>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

using namespace dudaruvovivo;

namespace {

class ToolControllers : public ::testing::Test {
protected:
    // Every test first makes sure the Qt application exists, because the text controller builds a
    // QWidget editor and widgets need that object to exist first.
    void SetUp() override { testsupport::EnsureQtApp(); }
};

// Compares field by field with EXPECT_DOUBLE_EQ instead of comparing whole QRectF values, so a
// negative width or height is checked exactly as given and never normalised; `what` labels which
// controller failed.
void ExpectRect(const QRectF& expected, const QRectF& actual, const std::string& what = "") {
    EXPECT_DOUBLE_EQ(expected.x(), actual.x()) << what;
    EXPECT_DOUBLE_EQ(expected.y(), actual.y()) << what;
    EXPECT_DOUBLE_EQ(expected.width(), actual.width()) << what;
    EXPECT_DOUBLE_EQ(expected.height(), actual.height()) << what;
}

// Returns a fresh controller of each path kind on every call; the pencil starts with no points and
// a null bounds rectangle.
std::vector<std::unique_ptr<ToolControllerPath>> PathControllers() {
    std::vector<std::unique_ptr<ToolControllerPath>> controllers;
    controllers.push_back(std::make_unique<ToolControllerLine>());
    controllers.push_back(std::make_unique<ToolControllerEllipse>());
    controllers.push_back(std::make_unique<ToolControllerRect>());
    controllers.push_back(std::make_unique<ToolControllerArrow>());
    controllers.push_back(std::make_unique<ToolControllerPencil>(std::vector<QPointF>(), QRectF()));
    return controllers;
}

// Leaves the in-place editor as losing focus does.
void FocusOut(QWidget* editor) {
    // sendEvent delivers synchronously, so whatever the controller does on losing focus has
    // already happened when this returns, with no real focus change or window activation needed.
    QFocusEvent event(QEvent::FocusOut, Qt::OtherFocusReason);
    QApplication::sendEvent(editor, &event);
}

}  // namespace

TEST_F(ToolControllers, OutlineShapesReturnTheDraggedRectangleUnnormalised) {
    // The three outline kinds hand back QRectF(from, to - from) as is: (10,10) to (4,4) gives
    // width and height -6, and the width of 6 is left untouched.
    const QRectF expected(10, 10, -6, -6);
    int width = 6;
    ExpectRect(expected, ToolControllerLine().UpdateGeometry({10, 10}, {4, 4}, false, &width), "line");
    ExpectRect(expected, ToolControllerEllipse().UpdateGeometry({10, 10}, {4, 4}, false, &width), "ellipse");
    ExpectRect(expected, ToolControllerRect().UpdateGeometry({10, 10}, {4, 4}, false, &width), "rect");
    EXPECT_EQ(6, width);
}

TEST_F(ToolControllers, AnArrowReturnsTheRectangleToItsTip) {
    ToolControllerArrow arrow;
    int width = 1;
    // The drag vector (3,4) comes back scaled by 3.6 on both axes, to 10.8 by 14.4, so the
    // rectangle keeps the drag's direction but not its length.
    ExpectRect({10, 10, 10.8, 14.4}, arrow.UpdateGeometry({10, 10}, {13, 14}, false, &width));
    // With the flag set, the drag from (0,0) to (100,0) comes back exactly as dragged.
    ExpectRect({0, 0, 100, 0}, arrow.UpdateGeometry({0, 0}, {100, 0}, true, &width));
    // The polygon itself is the path, unstroked: the tip is its rightmost point.
    EXPECT_DOUBLE_EQ(100, arrow.GetGraphicsItem()->path().boundingRect().right());
}

TEST_F(ToolControllers, StrokedPathsCarryTheWidthAndHitOnlyOnTheStroke) {
    ToolControllerLine line;
    int width = 10;
    line.UpdateGeometry({0, 0}, {100, 100}, false, &width);
    // Round caps: the outline reaches half the width beyond each end.
    const QRectF outline = line.GetGraphicsItem()->path().boundingRect();
    // The line runs along y = x, and a round cap of radius 5 at (0,0) reaches x = -5; from -5 to
    // 105 spans 110, which GetSize also reports instead of the 100 by 100 drag.
    EXPECT_NEAR(-5, outline.x(), 1e-6);
    EXPECT_NEAR(110, outline.width(), 1e-6);
    EXPECT_NEAR(110, line.GetSize().width(), 1e-6);
    EXPECT_NEAR(110, line.GetSize().height(), 1e-6);
    // Hits depend on distance from the diagonal: (53,50) is 3/√2 ≈ 2.1 away, inside the half width
    // of 5, while (58,50) is about 5.7 away and (90,10) much further, so both miss.
    EXPECT_TRUE(line.GetGraphicsItem()->contains({50, 50}));
    EXPECT_TRUE(line.GetGraphicsItem()->contains({53, 50}));
    EXPECT_FALSE(line.GetGraphicsItem()->contains({90, 10}));
    EXPECT_FALSE(line.GetGraphicsItem()->contains({58, 50}));
}

TEST_F(ToolControllers, PathKindsFillWithTheColourEdgedByOneCosmeticPixelAndIgnoreFitToWidth) {
    for (auto& controller : PathControllers()) {
        // A style width of 30 changes neither pen nor brush here: the colour fills the shape and
        // the edge is a one-pixel cosmetic pen, which keeps that width on screen under any
        // transformation.
        controller->SetStyle(QColor("#fc0d1b"), 30);
        const QGraphicsPathItem* item = controller->GetGraphicsItem();
        EXPECT_EQ(QColor("#fc0d1b"), item->brush().color());
        EXPECT_EQ(Qt::SolidPattern, item->brush().style());
        EXPECT_TRUE(item->pen().isCosmetic());
        EXPECT_EQ(1.0, item->pen().widthF());
        QRectF rect(1, 2, -3, 4);
        // FitToWidth leaves even a rectangle with a negative width exactly as it was, for every
        // path kind.
        controller->FitToWidth(7, &rect);
        ExpectRect({1, 2, -3, 4}, rect);
        // Path kinds make a MarkerCreateFigure, and their figure item wraps the very graphics item
        // the controller returns.
        EXPECT_TRUE(controller->CreateMarkerCreator().dynamicCast<MarkerCreateFigure>());
        EXPECT_EQ(controller->GetGraphicsItem(), controller->GetFigureItem()->GetGraphicsItem());
    }
}

TEST_F(ToolControllers, APencilRecordsOnePointPerMoveWhileDrawing) {
    ToolControllerPencil pencil({}, QRectF());
    int width = 4;
    // Each unflagged update appends its to point after the from point stored first, so three calls
    // give four points; they span x 10..20 and y 10..30, hence (10,10,10,20).
    pencil.UpdateGeometry({10, 10}, {12, 15}, false, &width);
    pencil.UpdateGeometry({10, 10}, {20, 12}, false, &width);
    const QRectF rect = pencil.UpdateGeometry({10, 10}, {15, 30}, false, &width);
    const std::vector<QPointF> expected = {{10, 10}, {12, 15}, {20, 12}, {15, 30}};
    EXPECT_EQ(expected, pencil.GetPoints());
    ExpectRect({10, 10, 10, 20}, rect);
    ExpectRect({10, 10, 10, 20}, pencil.GetBounds());

    // Moving it maps the stored stroke; the stored stroke itself stays.
    ExpectRect({110, 10, 10, 20}, pencil.UpdateGeometry({110, 10}, {120, 30}, true, &width));
    // The flagged update from (110,10) to (120,30) shifted the drawing by 100 in x without
    // rewriting the stored points, and the width stays 4 throughout.
    EXPECT_EQ(expected, pencil.GetPoints());
    EXPECT_EQ(width, 4);
}

TEST_F(ToolControllers, APencilBuiltFromAStoredStrokeOnlyTransforms) {
    ToolControllerPencil pencil({{10, 10}, {20, 30}}, {10, 10, 10, 20});
    int width = 1;
    // A pencil given points and bounds appends nothing on an unflagged update: it returns the raw
    // drag (20,40) to (0,0) and still holds its two points.
    ExpectRect({20, 40, -20, -40}, pencil.UpdateGeometry({20, 40}, {0, 0}, false, &width));
    EXPECT_EQ(2u, pencil.GetPoints().size());
}

TEST_F(ToolControllers, SelectionAndBlurRectangles) {
    int width = 0;
    ToolControllerSelRect selection;
    // The selection returns the raw drag from (100,100) to (40,60) but draws the normalised
    // rectangle.
    ExpectRect({100, 100, -60, -40}, selection.UpdateGeometry({100, 100}, {40, 60}, false, &width));
    ExpectRect({40, 60, 60, 40}, selection.GetGraphicsItem()->path().boundingRect());
    EXPECT_TRUE(selection.CreateMarkerCreator().dynamicCast<MarkerCreatorSelection>());

    ToolControllerBlur blur;
    width = 15;
    // The blur, unlike the others, returns the normalised rectangle; at width 15 its GetSize is 3
    // larger each way, 63 by 43.
    ExpectRect({40, 60, 60, 40}, blur.UpdateGeometry({100, 100}, {40, 60}, false, &width));
    EXPECT_EQ(QSizeF(63, 43), blur.GetSize());
    blur.SetStyle(Qt::red, 15);
    // The blur radius is half the style width: 15 gives 7.5 and 30 gives 15.
    EXPECT_EQ(7.5, blur.GetGraphicsItem()->GetBlurRadius());
    blur.SetStyle(Qt::red, 30);
    EXPECT_EQ(15, blur.GetGraphicsItem()->GetBlurRadius());
    EXPECT_TRUE(blur.CreateMarkerCreator().dynamicCast<MarkerCreateFigure>());
}

TEST_F(ToolControllers, ACounterTiesItsWidthToItsDiameter) {
    ToolControllerNumber counter("7");
    struct Row {
        QPointF from, to;
        int width;
    };
    // Each row is a drag and the width written back; the rows match the diameter over 10 truncated
    // toward zero: 35 gives 3, 52 gives 5, a backward drag of -35 gives -3 and 9 gives 0.
    const Row rows[] = {{{0, 0}, {35, 35}, 3}, {{0, 0}, {52, 52}, 5}, {{35, 35}, {0, 0}, -3}, {{0, 0}, {9, 9}, 0}};
    for (const Row& row : rows) {
        int width = 99;
        ExpectRect(QRectF(row.from, row.to), counter.UpdateGeometry(row.from, row.to, false, &width));
        EXPECT_EQ(row.width, width) << row.to.x();
    }
    int ignored = 0;
    // A drag from (32.5,32.5) to (67.5,67.5) centres the counter on (50,50); FitToWidth(4) then
    // yields a 40 by 40 square on that centre, and GetHalfSize gives five times the width, 30 for
    // 6.
    counter.UpdateGeometry({32.5, 32.5}, {67.5, 67.5}, false, &ignored);
    QRectF rect;
    counter.FitToWidth(4, &rect);
    ExpectRect({30, 30, 40, 40}, rect);
    EXPECT_EQ(QSizeF(30, 30), ToolControllerNumber::GetHalfSize(6));
    EXPECT_TRUE(counter.CreateMarkerCreator().dynamicCast<MarkerCreatorNumber>());

    // SetStyle shows the hidden item again, fills it with the new colour and draws no outline.
    counter.GetGraphicsItem()->setVisible(false);
    counter.SetStyle(Qt::blue, 3);
    EXPECT_TRUE(counter.GetGraphicsItem()->isVisible());
    EXPECT_EQ(QColor(Qt::blue), counter.GetGraphicsItem()->brush().color());
    EXPECT_EQ(Qt::NoPen, counter.GetGraphicsItem()->pen().style());
}

TEST_F(ToolControllers, TextSizeFollowsTheWidth) {
    ToolControllerText text(nullptr);
    // The rows of style width and expected font size fit size = 8 + 2 × width; a QFont reads -1
    // for the size kind not set, so whichever of point or pixel size is set gets compared, and the
    // editor must share the font.
    const std::pair<int, int> rows[] = {{1, 10}, {6, 20}, {30, 68}};
    for (const auto& [width, size] : rows) {
        text.SetStyle(Qt::green, width);
        const QFont font = text.GetGraphicsItem()->font();
        EXPECT_EQ(size, font.pointSize() == -1 ? font.pixelSize() : font.pointSize()) << width;
        EXPECT_EQ(font, text.GetEditor()->font());
    }
    EXPECT_EQ(QColor(Qt::green), text.GetGraphicsItem()->brush().color());
    EXPECT_TRUE(text.CreateMarkerCreator().dynamicCast<MarkerCreatorText>());
}

TEST_F(ToolControllers, TextEditingReportsOneChangeWhenLeftAndNoneWithoutAChange) {
    QWidget view;
    view.resize(400, 300);
    ToolControllerText text(&view);
    view.show();
    std::vector<std::pair<std::string, std::string>> changes;
    int sizeChanges = 0;
    text.SetTextChangedHandler([&](const std::string& from, const std::string& to) { changes.emplace_back(from, to); });
    text.SetSizeChangedHandler([&] { ++sizeChanges; });
    text.SetStyle(Qt::red, 6);
    int width = 6;
    // Places the still empty text at (40,30) before editing starts.
    text.UpdateGeometry({40, 30}, {40, 30}, false, &width);

    EXPECT_TRUE(text.IsEmpty());
    // Once editing starts the text counts as non-empty, the editor is shown in the view and the
    // graphics item is hidden, so only one of the two is visible.
    text.StartEditing();
    EXPECT_FALSE(text.IsEmpty());
    EXPECT_TRUE(text.GetEditor()->isVisibleTo(&view));
    EXPECT_FALSE(text.GetGraphicsItem()->isVisible());

    QTest::keyClicks(text.GetEditor(), "ab");
    // Text is read only after processEvents, since the editor's change notices arrive on the next
    // event-loop turn.
    QCoreApplication::processEvents();  // the editor reports its changes one turn later
    EXPECT_EQ("ab", text.GetText());
    EXPECT_GE(sizeChanges, 1);
    // Only when FIGURE_RENDER_DIR is set is a picture of the view saved mid-edit.
    if (const char* dir = std::getenv("FIGURE_RENDER_DIR")) view.grab().save(QString(dir) + "/text-editing.png");
    FocusOut(text.GetEditor());
    // Leaving the editor gives exactly one report, from the empty string to "ab".
    ASSERT_EQ(1u, changes.size());
    EXPECT_EQ(std::make_pair(std::string(), std::string("ab")), changes[0]);
    EXPECT_FALSE(text.GetEditor()->isVisibleTo(&view));
    EXPECT_TRUE(text.GetGraphicsItem()->isVisible());
    EXPECT_FALSE(text.IsEmpty());

    // Opened and closed again without typing: nothing to report.
    text.StartEditing();
    FocusOut(text.GetEditor());
    // Closing without typing adds no report, so the count stays at one.
    EXPECT_EQ(1u, changes.size());

    // Emptied: the figure is empty once the editor is closed, not before.
    text.StartEditing();
    QTest::keyClick(text.GetEditor(), Qt::Key_End);
    QTest::keyClick(text.GetEditor(), Qt::Key_Backspace);
    QTest::keyClick(text.GetEditor(), Qt::Key_Backspace);
    QCoreApplication::processEvents();
    EXPECT_FALSE(text.IsEmpty());
    FocusOut(text.GetEditor());
    // The second report goes from "ab" back to the empty string.
    EXPECT_TRUE(text.IsEmpty());
    ASSERT_EQ(2u, changes.size());
    EXPECT_EQ(std::make_pair(std::string("ab"), std::string()), changes[1]);
}

TEST_F(ToolControllers, TextTakesUtf8AndRefusesInvalidBytes) {
    ToolControllerText text(nullptr);
    text.SetText("Привет");
    EXPECT_EQ("Привет", text.GetText());
    EXPECT_EQ(QString::fromUtf8("Привет"), text.GetGraphicsItem()->text());
    // Two bytes that are not valid UTF-8 leave GetText empty instead of being stored.
    text.SetText(std::string("\xff\xfe", 2));
    EXPECT_EQ("", text.GetText());
}

TEST_F(ToolControllers, TheTextGeometryStartsAtFromWithTheLaidOutSize) {
    ToolControllerText text(nullptr);
    text.SetStyle(Qt::red, 6);
    text.SetText("Hello");
    int width = 6;
    // The rectangle is anchored at from (40,30) with the editor document's laid-out size, whatever
    // to is; the graphics item is moved to to (10,5) while the editor sits at from, and the width
    // stays 6.
    const QRectF rect = text.UpdateGeometry({40, 30}, {10, 5}, false, &width);
    EXPECT_EQ(QPointF(40, 30), rect.topLeft());
    EXPECT_EQ(text.GetEditor()->document()->size(), rect.size());
    EXPECT_GT(rect.width(), 0);
    EXPECT_EQ(QPointF(10, 5), text.GetGraphicsItem()->pos());
    EXPECT_EQ(QPoint(40, 30), text.GetEditor()->pos());
    EXPECT_EQ(6, width);
}

TEST_F(ToolControllers, TheParentWidgetMayGoBeforeTheTextController) {
    auto view = std::make_unique<QWidget>();
    ToolControllerText text(view.get());
    text.SetText("x");
    view.reset();
    // Once the view is destroyed GetEditor returns nullptr, and StartEditing still runs and marks
    // the text non-empty.
    EXPECT_EQ(nullptr, text.GetEditor());
    text.StartEditing();
    EXPECT_FALSE(text.IsEmpty());
}
