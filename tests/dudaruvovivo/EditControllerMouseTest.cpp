// The editor's mouse gestures: clicks and drags, drawing, placing counters and texts, selecting,
// moving and reshaping figures, the hit test and the cursor.

#include "EditorCanvas.h"

#include "dudaruvovivo/EditAction.h"
#include "dudaruvovivo/FigureController.h"
#include "dudaruvovivo/FigureDescription.h"
#include "dudaruvovivo/MoveMarkerBase.h"
#include "dudaruvovivo/ToolControllerText.h"

#include <QCursor>

#include <gtest/gtest.h>

using namespace dudaruvovivo;
using editortest::EditorCanvas;

namespace {

// Drives an EditorCanvas with synthetic presses, moves and releases, and checks what the editor
// makes of them. The tests cover the click-versus-drag threshold, drawing rectangles and numbered
// counters, placing text, selecting, moving and reshaping figures by their handles, resizing the
// selection, hit-test order, the cursor and ignored buttons. Each test builds its own canvas, and
// its view shows the scene 1:1, so viewport points and scene points are the same. The helpers
// below turn marker positions back into viewport points and print rectangles as text. The checks
// then read the editor's figure list, its history size and position, and the selection state after
// each gesture.
QPoint At(const QPointF& p) { return p.toPoint(); }

// Where handle i of a selected figure sits, in viewport pixels (the view shows the scene 1:1).
QPoint HandleAt(const std::shared_ptr<FigureController>& figure, int i) {
    // Markers are read by index and at() throws when the figure has fewer, so the figure must be
    // selected when this is called. toPoint() rounds each coordinate to the nearest integer.
    return At(figure->GetMarkers().at(i)->GetGraphicsItem()->pos());
}

// All four values are printed with their sign, so a flipped rectangle stays visible in a compare:
// one drawn up-left from (200, 150) to (120, 100) reads "200 150 -80 -50".
QString RectText(const QRectF& r) { return QString("%1 %2 %3 %4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()); }

}  // namespace

// A press and release with moves in between: within 2 pixels of the press it is a click (nothing
// drawn), beyond it a drag (a rectangle drawn).
TEST(EditorMouse, MovesOfTwoPixelsOrLessAreAClick) {
    // Each case pairs the offsets of the moves from the press with whether a figure is expected.
    // (2, 0) and (0, -2) stay a click, but (2, 1) is already a drag although neither axis goes
    // past 2, so the distance takes both axes together.
    const std::vector<std::pair<std::vector<QPoint>, bool>> cases = {
        {{}, false},
        {{{2, 0}}, false},
        {{{0, -2}, {1, 1}, {-2, 0}}, false},
        {{{2, 1}}, true},
        {{{3, 0}, {0, 0}}, true},  // once a drag, it stays one
    };
    // A fresh canvas per case, so a rectangle from an earlier case cannot sit under the press and
    // turn the drag into a move.
    for (const auto& c : cases) {
        EditorCanvas canvas;
        const QPoint press(100, 100);
        canvas.Press(press);
        for (const QPoint& offset : c.first) canvas.Move(press + offset);
        // The release lands where the last move went, or on the press when there were no moves, so
        // the release itself adds no movement.
        canvas.Release(press + (c.first.empty() ? QPoint() : c.first.back()));
        EXPECT_EQ(canvas.Editor().Figures().size(), c.second ? 1u : 0u) << c.first.size();
        // A drawn rectangle is exactly one history entry, and a click adds none.
        EXPECT_EQ(canvas.Editor().History().Size(), c.second ? 1u : 0u);
    }
}

TEST(EditorMouse, ARectangleSpansFromThePressAndIsRecordedOnceAtTheRelease) {
    EditorCanvas canvas;
    auto& editor = canvas.Editor();
    // Collects the counters the editor sends, so the created-figure event can be checked below
    // together with its figure type.
    auto counters = testsupport::RecordingCounterSender::Install();
    canvas.Press(QPoint(200, 150));
    canvas.Move(QPoint(190, 140));
    ASSERT_EQ(editor.Figures().size(), 1u);
    auto figure = editor.Figures().front();
    // Press (200, 150), move (190, 140): the offset (-10, -10) passes the threshold, and the
    // rectangle runs from the press to the pointer with negative width and height.
    EXPECT_EQ(RectText(figure->GetRect()), "200 150 -10 -10") << "made at the first move past the threshold";
    EXPECT_TRUE(figure->IsSelected());
    // While the button is held, nothing is recorded yet.
    EXPECT_EQ(editor.History().Size(), 0u);
    canvas.Move(QPoint(120, 100));
    // A move to (120, 100) gives width 120 - 200 = -80 and height 100 - 150 = -50, and the origin
    // stays on the press.
    EXPECT_EQ(RectText(figure->GetRect()), "200 150 -80 -50");
    canvas.Release(QPoint(120, 100));
    EXPECT_EQ(editor.History().Size(), 1u);
    EXPECT_TRUE(counters->Has("dudaruvovivo_figure_created", "rect"));
    EXPECT_EQ(editor.Figures().size(), 1u);
    EXPECT_TRUE(figure->IsSelected());
}

TEST(EditorMouse, ACounterAppearsAtThePressFollowsThePointerAndTakesTheNextNumber) {
    EditorCanvas canvas;
    auto& editor = canvas.Editor();
    auto counters = testsupport::RecordingCounterSender::Install();
    editor.SetCreateNumber();
    // Casts the description to the counter's type to read its number; the cast gives null if
    // figure i is not a counter.
    auto number = [&](size_t i) {
        return std::dynamic_pointer_cast<FigureDescriptionNumber>(editor.Figures().at(i)->GetDescription())->number;
    };
    canvas.Press(QPoint(100, 100));
    ASSERT_EQ(editor.Figures().size(), 1u) << "there at once";
    EXPECT_EQ(number(0), 1);
    // Width 6 gives a side of 60, centred on the press: 100 - 30 = 70 on both axes.
    EXPECT_EQ(RectText(editor.Figures()[0]->GetRect()), "70 70 60 60") << "a square of 10 x width";
    canvas.Move(QPoint(101, 100));
    EXPECT_EQ(RectText(editor.Figures()[0]->GetRect()), "71 70 60 60") << "follows without a threshold";
    canvas.Release(QPoint(101, 100));
    EXPECT_EQ(editor.History().Size(), 1u);
    EXPECT_TRUE(counters->Has("dudaruvovivo_figure_created", "number"));

    // Two more counters on empty canvas take 2 and 3.
    canvas.Click(QPoint(250, 100));
    canvas.Click(QPoint(250, 220));
    EXPECT_EQ(number(1), 2);
    EXPECT_EQ(number(2), 3);
    // Only the last counter placed is selected here, so this deletes counter 3 alone.
    editor.DeleteSelectedFigures();  // counter 3
    canvas.Click(QPoint(100, 220));
    // With counters 1 and 2 left, the next one gets 3 again, so a deleted number is handed out
    // anew.
    EXPECT_EQ(number(2), 3) << "the largest number is free again";

    // A press on a figure places nothing: the drag moves that figure.
    const QRectF before = editor.Figures()[0]->GetRect();
    // (101, 100) lies inside counter 1, which now spans 71..131 by 70..130, so this drag moves it
    // by (30, 20) instead of placing a fourth counter.
    canvas.Drag(QPoint(101, 100), QPoint(131, 120));
    EXPECT_EQ(editor.Figures().size(), 3u);
    EXPECT_EQ(editor.Figures()[0]->GetRect(), before.translated(30, 20));
}

TEST(EditorMouse, AClickWithTheTextToolOpensAnEmptyEditorAndRecordsNothing) {
    EditorCanvas canvas;
    auto& editor = canvas.Editor();
    // A rectangle from (40, 40) to (100, 100) is drawn first with the canvas's default rectangle
    // tool.
    canvas.Drag(QPoint(40, 40), QPoint(100, 100));
    editor.SetCreateText();
    editor.ClearSelection();
    canvas.Click(QPoint(200, 150));
    ASSERT_EQ(editor.Figures().size(), 2u);
    auto text = std::dynamic_pointer_cast<ToolControllerText>(editor.Figures()[1]->GetToolController());
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->GetEditor()->isVisible());
    EXPECT_TRUE(editor.Figures()[1]->IsSelected());
    // The one entry is the rectangle; opening the text editor records nothing.
    EXPECT_EQ(editor.History().Size(), 1u);

    // With the text tool, a click on a figure selects it; the empty text is gone.
    canvas.LeaveTextEditors();
    // (40, 70) lies on the rectangle's left edge, so the text tool selects the rectangle there
    // instead of placing text.
    canvas.Click(QPoint(40, 70));
    // The text left empty was removed when its editor lost focus, and the removal left no history
    // entry either.
    EXPECT_EQ(editor.Figures().size(), 1u);
    EXPECT_TRUE(editor.Figures()[0]->IsSelected());
    EXPECT_EQ(editor.History().Size(), 1u);
}

TEST(EditorMouse, ClicksSelectAndDeselect) {
    EditorCanvas canvas;
    auto& editor = canvas.Editor();
    canvas.Drag(QPoint(40, 40), QPoint(100, 100));
    auto figure = editor.Figures()[0];
    // The steps run in order and each expectation depends on the state the previous step left.
    // Clicking a selected figure or one of its handles deselects it, and clicking an unselected
    // figure selects it.
    const struct {
        const char* what;
        std::function<QPoint()> where;
        bool selected_after;
    } steps[] = {
        {"a selected figure", [] { return QPoint(40, 70); }, false},
        {"an unselected figure", [] { return QPoint(40, 70); }, true},
        {"one of its handles", [&] { return HandleAt(figure, 4); }, false},
        {"the figure again", [] { return QPoint(70, 40); }, true},
        {"empty canvas", [] { return QPoint(250, 250); }, false},
    };
    for (const auto& step : steps) {
        // where() is called only at click time, because the handle's position exists only while
        // the figure is selected.
        canvas.Click(step.where());
        EXPECT_EQ(figure->IsSelected(), step.selected_after) << step.what;
    }
    // The one entry is the initial drawing.
    EXPECT_EQ(editor.History().Size(), 1u) << "clicks record nothing";
}

TEST(EditorMouse, MovingAFigureRecordsOneBoundsChangeAndSelectsIt) {
    EditorCanvas canvas;
    auto& editor = canvas.Editor();
    canvas.Drag(QPoint(40, 40), QPoint(100, 100));
    editor.ClearSelection();
    auto figure = editor.Figures()[0];
    // The press on the left edge of the unselected rectangle moves it by (30, 20): the origin goes
    // from (40, 40) to (70, 60).
    canvas.Drag(QPoint(40, 70), QPoint(70, 90));
    EXPECT_EQ(RectText(figure->GetRect()), "70 60 60 60");
    EXPECT_TRUE(figure->IsSelected());
    // Two entries: the drawing and the move.
    ASSERT_EQ(editor.History().Size(), 2u);
    editor.Undo();
    EXPECT_EQ(RectText(figure->GetRect()), "40 40 60 60");
    editor.Redo();
    EXPECT_EQ(RectText(figure->GetRect()), "70 60 60 60");
}

TEST(EditorMouse, DraggingAHandleReshapesTheFigureAndIsRecordedTheSelectionsIsNot) {
    // The selection area is (20, 20) with size 300 x 200.
    EditorCanvas canvas(QRectF(20, 20, 300, 200));
    auto& editor = canvas.Editor();
    // Draws a rectangle from (60, 60) to (120, 100).
    canvas.Drag(QPoint(60, 60), QPoint(120, 100));
    auto figure = editor.Figures()[0];
    // Handle 4 sits on the corner opposite the origin, (120, 100). Dragging it to (20, 30) gives
    // width 20 - 60 = -40 and height 30 - 60 = -30, so the rectangle flips past its origin.
    canvas.Drag(HandleAt(figure, 4), QPoint(20, 30));
    EXPECT_EQ(RectText(figure->GetRect()), "60 60 -40 -30") << "turned over, the top-left corner stays";
    ASSERT_EQ(editor.History().Size(), 2u);
    editor.Undo();
    EXPECT_EQ(RectText(figure->GetRect()), "60 60 60 40");

    // The selection's bottom-right handle resizes the area and the size label, unrecorded.
    const auto& selection = editor.Selection();
    // The selection's handle 4 starts at (320, 220). Dragged to (350, 260) it gives 350 - 20 = 330
    // by 260 - 20 = 240 from the fixed corner (20, 20).
    canvas.Drag(HandleAt(selection, 4), QPoint(350, 260));
    EXPECT_EQ(RectText(selection->GetRect()), "20 20 330 240");
    EXPECT_EQ(canvas.Label()->WidthValue()->toPlainText(), "330 px");
    EXPECT_EQ(canvas.Label()->HeightValue()->toPlainText(), "240 px");
    // The label hangs on the dragged corner.
    EXPECT_EQ(canvas.Label()->Anchor(), QPointF(350, 260));
    EXPECT_EQ(editor.History().Size(), 2u);
    // Size 2 at position 1: the resize added nothing, and the undone reshape can still be redone.
    EXPECT_EQ(editor.History().Position(), 1u);
}

// Two lines cross; the one drawn first lies lower and wins the hit test where they overlap, and a
// handle under the point wins over both.
TEST(EditorMouse, TheLowerOfTwoOverlappingFiguresWinsAndHandlesWinOverBodies) {
    EditorCanvas canvas;
    auto& editor = canvas.Editor();
    editor.SetCreateLine();
    // A horizontal line at y 100 from x 50 to 250, then a vertical one at x 150 from y 50 to 150;
    // they cross at (150, 100).
    canvas.Drag(QPoint(50, 100), QPoint(250, 100));
    canvas.Drag(QPoint(150, 50), QPoint(150, 150));
    editor.ClearSelection();
    auto lower = editor.Figures()[0], upper = editor.Figures()[1];
    auto hit = editor.HitTest(QPoint(150, 100));
    EXPECT_EQ(hit.figure, lower);
    EXPECT_EQ(hit.handle, nullptr);
    // (150, 60) lies only on the upper, vertical line.
    EXPECT_EQ(editor.HitTest(QPoint(150, 60)).figure, upper);
    // (300, 250) lies inside the selection area but on no figure.
    EXPECT_EQ(editor.HitTest(QPoint(300, 250)).figure, nullptr) << "capture and selection area are never hit";

    editor.SelectFigure(upper);
    hit = editor.HitTest(QPoint(150, 100));  // the upper line's side handles lie on its middle
    EXPECT_EQ(hit.figure, upper);
    // Finds which of the 8 markers the handle is by comparing raw pointers.
    int index = -1;
    for (int i = 0; i < 8; ++i)
        if (upper->GetMarkers().at(i).data() == hit.handle) index = i;
    // The vertical line's rectangle has width 0, so its left and right middle handles both sit on
    // (150, 100), and either may win.
    EXPECT_TRUE(index == 1 || index == 5) << index;

    // A press on the crossing moves the lower line.
    editor.ClearSelection();
    // The press on the crossing takes the lower line and moves it by (0, 30), so its y goes from
    // 100 to 130.
    canvas.Drag(QPoint(150, 100), QPoint(150, 130));
    EXPECT_EQ(RectText(lower->GetRect()), "50 130 200 0");
    EXPECT_EQ(RectText(upper->GetRect()), "150 50 0 100");
}

TEST(EditorMouse, TheCursorShowsWhatAPressWouldGrab) {
    EditorCanvas canvas;
    auto& editor = canvas.Editor();
    canvas.Drag(QPoint(40, 40), QPoint(100, 100));
    auto figure = editor.Figures()[0];
    // Moves the real pointer, asks the editor to refresh, then reads the shape the editor set on
    // the viewport.
    auto cursorAt = [&](QPoint p) {
        QCursor::setPos(canvas.View().viewport()->mapToGlobal(p));
        editor.UpdateCursor();
        return canvas.View().viewport()->cursor().shape();
    };
    // A corner handle gives whatever cursor its marker reports.
    EXPECT_EQ(cursorAt(HandleAt(figure, 4)), figure->GetMarkers().at(4)->GetCursor().shape());
    EXPECT_EQ(cursorAt(HandleAt(figure, 5)), Qt::SizeHorCursor);
    // (40, 55) lies on the rectangle's left edge, so a press there would move it.
    EXPECT_EQ(cursorAt(QPoint(40, 55)), Qt::SizeAllCursor);
    EXPECT_EQ(cursorAt(QPoint(250, 200)), Qt::ArrowCursor);
    // The selection's handle 3 resizes vertically.
    EXPECT_EQ(cursorAt(HandleAt(editor.Selection(), 3)), Qt::SizeVerCursor);

    // While a figure is drawn the arrow shows, even over a figure's body.
    QCursor::setPos(canvas.View().viewport()->mapToGlobal(QPoint(40, 55)));
    canvas.Press(QPoint(200, 200));
    canvas.Move(QPoint(230, 230));
    EXPECT_EQ(canvas.View().viewport()->cursor().shape(), Qt::ArrowCursor);
    canvas.Release(QPoint(230, 230));
    // After the release, the cursor again shows what lies under the parked pointer: the
    // rectangle's body.
    EXPECT_EQ(canvas.View().viewport()->cursor().shape(), Qt::SizeAllCursor);
}

TEST(EditorMouse, ADoubleClickOnATextFigureSelectsItAndOpensItsEditor) {
    EditorCanvas canvas;
    auto& editor = canvas.Editor();
    editor.SetCreateText();
    canvas.Click(QPoint(100, 100));
    auto figure = editor.Figures()[0];
    auto text = std::dynamic_pointer_cast<ToolControllerText>(figure->GetToolController());
    // Typed content keeps the text from being dropped as empty when its editor is left.
    text->GetEditor()->insertPlainText("Hello");
    canvas.LeaveTextEditors();
    editor.ClearSelection();
    ASSERT_FALSE(text->GetEditor()->isVisible());
    // The finished text is the only entry.
    ASSERT_EQ(editor.History().Size(), 1u);
    const QPoint inside = At(figure->GetRect().center());
    // The events come in the order Qt delivers a double click: press, release, double click,
    // release.
    canvas.Click(inside);
    canvas.DoubleClick(inside);
    canvas.Release(inside);
    EXPECT_TRUE(figure->IsSelected());
    EXPECT_TRUE(text->GetEditor()->isVisible());
}

TEST(EditorMouse, OtherButtonsAndStrayReleasesDoNothing) {
    EditorCanvas canvas;
    auto& editor = canvas.Editor();
    // A right-button press starts nothing. The move below still reports the left button held, and
    // the left release arrives without any left press.
    canvas.Press(QPoint(50, 50), Qt::RightButton);
    canvas.Move(QPoint(150, 150));
    canvas.Release(QPoint(150, 150), Qt::RightButton);
    canvas.Release(QPoint(150, 150));
    EXPECT_TRUE(editor.Figures().empty());
    EXPECT_EQ(editor.History().Size(), 0u);
}
