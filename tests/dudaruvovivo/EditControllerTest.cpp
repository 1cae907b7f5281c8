// The editor's registry, selection, tool and pen state, and the final rendering.

#include "EditorCanvas.h"

#include "dudaruvovivo/FigureController.h"
#include "dudaruvovivo/FigureDescription.h"
#include "dudaruvovivo/FigureType.h"
#include "dudaruvovivo/MoveMarkerBase.h"

#include <QMetaMethod>
#include <QPainter>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using dudaruvovivo::EditController;
using dudaruvovivo::FigureController;
using dudaruvovivo::FigureType::Type;
using editortest::EditorCanvas;

namespace {

// Every signal that tells the panel about the selection, in the order it went out.
class SelectionSignals {
public:
    // Checks EditController's bookkeeping and output: the ids it gives figures, the colour, width
    // and selection signals on selection changes, and its tool slots and per-tool widths. It also
    // checks rendering of the selected area at the screen's pixel ratio, the size label, clipping
    // of figures to the selection, replacing a figure by id, and the order of its published
    // methods. SelectionSignals logs three signals as strings in the order they arrive. Its Take
    // empties the log, so each step's output can be compared on its own. Draw drags one figure
    // with the current tool and returns the last figure in the list.
    explicit SelectionSignals(EditController& editor) {
        QObject::connect(&editor, &EditController::CurrentColorChanged,
                         [this](QColor c) { log.push_back("color " + c.name().toStdString()); });
        QObject::connect(&editor, &EditController::CurrentWidthChanged,
                         [this](int w) { log.push_back("width " + std::to_string(w)); });
        QObject::connect(&editor, &EditController::SelectedFigure,
                         [this](bool s) { log.push_back(s ? "selected" : "none"); });
    }
    // Swaps the log for an empty one and returns what was heard since the last call.
    std::vector<std::string> Take() { return std::exchange(log, {}); }
    std::vector<std::string> log;
};

std::shared_ptr<FigureController> Draw(EditorCanvas& canvas, QPoint from, QPoint to) {
    canvas.Drag(from, to);
    return canvas.Editor().Figures().back();
}

using Log = std::vector<std::string>;

}  // namespace

TEST(EditController, FiguresAreNumberedFromTwoAndIdsAreNeverGivenAgain) {
    EditorCanvas canvas;
    auto& editor = canvas.Editor();
    // The selection itself holds id 1, so the first drawn figure gets 2.
    EXPECT_EQ(editor.Selection()->GetId(), 1);
    std::vector<int64_t> ids;
    // Four rectangles side by side, each 60 wide and 80 apart, take ids 2 to 5.
    for (int i = 0; i < 4; ++i) ids.push_back(Draw(canvas, QPoint(30 + 80 * i, 30), QPoint(90 + 80 * i, 90))->GetId());
    // Only the last one drawn is selected, so this deletes id 5 alone.
    editor.DeleteSelectedFigures();
    // A text figure left empty is dropped without trace, but its id is spent.
    editor.SetCreateText();
    // The text figure placed here takes id 6, then is dropped as empty when its editor is left.
    canvas.Click(QPoint(200, 250));
    canvas.LeaveTextEditors();
    editor.SetCreateRect();
    editor.ClearSelection();
    ids.push_back(-1);
    for (int i = 0; i < 5; ++i) ids.push_back(Draw(canvas, QPoint(30 + 60 * i, 150), QPoint(70 + 60 * i, 200))->GetId());
    // The five new rectangles start at 7, so neither the deleted id 5 nor the dropped id 6 comes
    // back.
    EXPECT_EQ(ids, (std::vector<int64_t>{2, 3, 4, 5, -1, 7, 8, 9, 10, 11}));
    // Four drawn, one deleted, five more: 8 figures.
    EXPECT_EQ(editor.Figures().size(), 8u);
}

TEST(EditController, SelectionChangesTellThePanelColourWidthAndWhetherAnythingIsSelected) {
    EditorCanvas canvas;
    auto& editor = canvas.Editor();
    SelectionSignals heard(editor);
    editor.ClearSelection();
    // Even an editor with nothing drawn reports that nothing is selected.
    EXPECT_EQ(heard.Take(), Log{"none"}) << "an empty editor";

    editor.SetColor(QColor("#00ff00"));
    editor.SetWidth(4);
    auto a = Draw(canvas, QPoint(40, 40), QPoint(120, 120));
    editor.ClearSelection();  // else the new pen would restyle A
    editor.SetColor(QColor("#0000ff"));
    editor.SetWidth(9);
    auto b = Draw(canvas, QPoint(200, 40), QPoint(280, 120));
    // Drops what the drawing sent, so the steps start from an empty log.
    heard.Take();

    struct Step {
        const char* what;
        std::function<void()> act;
        Log expected;
        bool a_selected, b_selected;
    };
    // Selecting a figure sends its own colour and width before "selected"; selecting the same
    // figure again sends only "selected". Once nothing is left to select, a width is sent only
    // when the next figure's width differs from what the panel showed, such as 15 for blur.
    const std::vector<Step> steps = {
        {"select A", [&] { editor.SelectFigure(a); }, {"color #00ff00", "width 4", "selected"}, true, false},
        {"select B", [&] { editor.SelectFigure(b); }, {"color #0000ff", "width 9", "selected"}, false, true},
        {"select B again", [&] { editor.SelectFigure(b); }, {"selected"}, false, true},
        // Nothing is selected after a delete: the next Delete must not take a figure never picked.
        {"delete B selects nothing", [&] { editor.DeleteSelectedFigures(); }, {"none"}, false, false},
        {"clear", [&] { editor.ClearSelection(); }, {"none"}, false, false},
        {"select A", [&] { editor.SelectFigure(a); }, {"color #00ff00", "width 4", "selected"}, true, false},
        // With nothing selected the panel shows the width the next figure gets.
        {"delete the only figure", [&] { editor.DeleteSelectedFigures(); }, {"width 9", "none"}, false, false},
        {"blur is the next figure", [&] { editor.SetCreateBlur(); editor.ClearSelection(); }, {"width 15", "none"},
         false, false},
        {"a line is the next figure", [&] { editor.SetCreateLine(); editor.ClearSelection(); }, {"width 9", "none"},
         false, false},
    };
    for (const auto& step : steps) {
        step.act();
        EXPECT_EQ(heard.Take(), step.expected) << step.what;
        EXPECT_EQ(a->IsSelected(), step.a_selected) << step.what;
        EXPECT_EQ(b->IsSelected(), step.b_selected) << step.what;
        // A selected figure shows its 8 handles, an unselected one none.
        EXPECT_EQ(a->GetMarkers().size(), step.a_selected ? 8 : 0) << step.what;
    }
    EXPECT_TRUE(editor.Figures().empty());
    // Selecting shows a figure's pen but leaves the editor's own.
    EXPECT_EQ(editor.CurrentColor(), QColor("#0000ff"));
    EXPECT_EQ(editor.CurrentWidth(), 9);
}

TEST(EditController, ToolSlotsStoreTheToolAndNothingElse) {
    EditorCanvas canvas;
    auto& editor = canvas.Editor();
    using Slot = void (EditController::*)();
    // Each slot is paired with the value CurrentTool() returns after it.
    const std::vector<std::pair<Slot, int>> tool_slots = {
        {&EditController::SetCreateLine, 0},   {&EditController::SetCreateEllipse, 1},
        {&EditController::SetCreateRect, 2},   {&EditController::SetCreateArrow, 3},
        {&EditController::SetCreatePencil, 4}, {&EditController::SetCreateText, 6},
        {&EditController::SetCreateBlur, 7},   {&EditController::SetCreateNumber, 8},
    };
    // The drawn rectangle stays selected through every tool switch below.
    auto figure = Draw(canvas, QPoint(40, 40), QPoint(120, 120));
    SelectionSignals heard(editor);
    for (const auto& entry : tool_slots) {
        (editor.*entry.first)();
        EXPECT_EQ(editor.CurrentTool(), entry.second);
        // With a figure selected, no switch changes the width, blur included.
        EXPECT_EQ(editor.CurrentWidth(), 6);
        EXPECT_TRUE(figure->IsSelected());
    }
    EXPECT_TRUE(heard.Take().empty());
    // The one entry is the drawing; switching tools records nothing.
    EXPECT_EQ(editor.History().Size(), 1u);
}

TEST(EditController, BlurTakesItsOwnWidthEveryOtherToolTheCurrentOne) {
    EditorCanvas canvas;
    auto& editor = canvas.Editor();
    editor.SetWidth(9);
    const std::vector<std::pair<void (EditController::*)(), int>> cases = {
        {&EditController::SetCreateBlur, 15},
        {&EditController::SetCreateLine, 9},
        {&EditController::SetCreateEllipse, 9},
        {&EditController::SetCreatePencil, 9},
    };
    int y = 30;
    for (const auto& c : cases) {
        (editor.*c.first)();
        // The rows lie 60 apart and are 40 tall, so no press lands on an earlier figure and moves
        // it instead of drawing.
        auto figure = Draw(canvas, QPoint(40, y), QPoint(140, y + 40));
        // Blur gets 15 although the editor's width is 9.
        EXPECT_EQ(figure->GetDescription()->width, c.second) << dudaruvovivo::FigureTypeName(editor.CurrentTool());
        EXPECT_EQ(figure->GetDescription()->type, editor.CurrentTool());
        y += 60;
    }
}

TEST(EditController, RenderGivesTheSelectedAreaAtTheScreensPixelRatioWithoutHandles) {
    // The selection (10, 10) with size 100.4 x 50.6 is shown at a pixel ratio of 2.
    EditorCanvas canvas(QRectF(10, 10, 100.4, 50.6), 2.0);
    // TestCapture gives the same pixels as the canvas's background, so it can serve as the
    // reference for what the render should show.
    const QImage capture = editortest::TestCapture(400, 300, 2.0);
    auto figure = Draw(canvas, QPoint(60, 20), QPoint(100, 50));
    ASSERT_TRUE(figure->IsSelected());
    const QPixmap pixmap = canvas.Editor().Render();
    EXPECT_EQ(pixmap.width(), 200);
    // 200 by 102 device pixels come out of 100.4 by 50.6 at ratio 2.
    EXPECT_EQ(pixmap.height(), 102);
    EXPECT_EQ(pixmap.devicePixelRatio(), 2.0);
    // Render deselects the figure, so its handles are not drawn.
    EXPECT_FALSE(figure->IsSelected());
    const QImage image = pixmap.toImage();
    // The selection's top-left handle sat on the corner: the capture shows there instead. So do the
    // corners of the drawn figure, whose handles are gone too.
    EXPECT_EQ(image.pixelColor(2, 2), capture.pixelColor(22, 22));
    // Image (140, 50) is scene (80, 35), inside the rectangle from (60, 20) to (100, 50).
    EXPECT_EQ(image.pixelColor(140, 50), capture.pixelColor(160, 70)) << "inside the rectangle, off its outline";
    // Image (100, 40) is scene (60, 30), on the rectangle's left edge.
    EXPECT_NE(image.pixelColor(100, 40), capture.pixelColor(120, 60)) << "the rectangle's outline is drawn";
}

TEST(EditController, TheSizeLabelFollowsTheSelectionRectangle) {
    EditorCanvas canvas(QRectF(50, 40, 200, 100));
    auto& editor = canvas.Editor();
    // For a rectangle with negative size the label shows the magnitudes rounded: 100.2 becomes 100
    // and 60.6 becomes 61.
    editor.OnSelectionBoundsChanged(QRectF(250.4, 140, -100.2, -60.6));
    EXPECT_EQ(canvas.Label()->WidthValue()->toPlainText(), "100 px");
    EXPECT_EQ(canvas.Label()->HeightValue()->toPlainText(), "61 px");
    // The label hangs on the rectangle's origin, whatever the sign of its size.
    EXPECT_EQ(canvas.Label()->Anchor(), QPointF(250.4, 140));
}

// A blur dragged across the selection's edge: nothing of it shows outside the selection, and the
// selection's handle on that edge stays drawn over it, also at the strongest blur.
TEST(EditController, FiguresAreCutToTheSelectionAndLieBelowItsHandles) {
    // The selection spans 20..280 on both axes.
    EditorCanvas canvas(QRectF(20, 20, 260, 260));  // the capture is 400 x 300
    auto& editor = canvas.Editor();
    // Renders the whole scene 1:1 into an image, handles included.
    auto shown = [&] {
        QImage image(400, 300, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        canvas.Scene().render(&painter, QRectF(0, 0, 400, 300), QRectF(0, 0, 400, 300));
        return image;
    };
    const QImage before = shown();
    // The right edge's middle handle sits on (280, 150), deep inside the blur to come.
    QGraphicsItem* handle = nullptr;
    // Picks the selection marker whose item covers (280, 150).
    for (const auto& marker : editor.Selection()->GetMarkers())
        if (marker->GetGraphicsItem()->sceneBoundingRect().contains(QPointF(280, 150))) handle = marker->GetGraphicsItem();
    ASSERT_NE(handle, nullptr);

    editor.SetCreateBlur();
    for (int width : {15, 30}) {
        SCOPED_TRACE(width);
        // The blur runs from x 160 to 396, across the selection's right edge at 280.
        auto blur = Draw(canvas, QPoint(160, 50), QPoint(396, 250));
        editor.SetWidth(width);
        // The blur is still selected, so the new width goes to it: 15 on the first pass, 30 on the
        // second.
        editor.WidthChanged(width);
        editor.ClearSelection();
        const QImage after = shown();
        EXPECT_NE(after.pixel(240, 150), before.pixel(240, 150)) << "the blur shows inside";
        int changed_outside = 0;
        // Columns 290..395 lie past the selection's edge and its handle, but inside the blur's
        // rectangle.
        for (int y = 50; y < 250; ++y)
            for (int x = 290; x < 396; ++x) changed_outside += after.pixel(x, y) != before.pixel(x, y) ? 1 : 0;
        EXPECT_EQ(changed_outside, 0);
        // The handle darkens what lies under it, the blur included.
        handle->hide();
        const QImage without_handle = shown();
        handle->show();
        // (278, 150) lies under the handle, which must be drawn over the blur.
        EXPECT_NE(after.pixel(278, 150), without_handle.pixel(278, 150));
        editor.SelectFigure(blur);
        // Removes the blur so the next pass starts from the same canvas.
        editor.DeleteSelectedFigures();
    }
}

// Building a figure again under an id that is still there replaces it whole, on the canvas too.
TEST(EditController, AFigureBuiltAgainUnderItsIdReplacesTheOldOne) {
    EditorCanvas canvas;
    auto& editor = canvas.Editor();
    auto old = Draw(canvas, QPoint(40, 40), QPoint(120, 120));
    editor.ClearSelection();
    // Counts the scene's items before the figure is rebuilt.
    const int items = canvas.Scene().items().size();
    // The old figure's description carries its id, so the rebuilt figure takes the old one's
    // place.
    editor.AddFigure(old->GetDescription());
    EXPECT_EQ(canvas.Scene().items().size(), items);
    // The old figure's item has left the scene, and the count above stays the same.
    EXPECT_EQ(old->GetToolController()->GetGraphicsItem()->scene(), nullptr);
    ASSERT_EQ(editor.Figures().size(), 1u);
    EXPECT_NE(editor.Figures()[0], old);
}

TEST(EditController, RenderLeavesWhatLiesPastTheCaptureEmpty) {
    // The selection reaches to (450, 350), past the capture's right and bottom edges.
    EditorCanvas canvas(QRectF(300, 200, 150, 150));  // the capture is 400 x 300
    const QImage image = canvas.Rendered();
    ASSERT_EQ(image.size(), QSize(150, 150));
    // Image (50, 50) is scene (350, 250), inside the capture, so it is opaque.
    EXPECT_EQ(image.pixelColor(50, 50).alpha(), 255);
    // Image (120, 50) is scene x 420, past the capture's width of 400.
    EXPECT_EQ(image.pixelColor(120, 50), QColor(Qt::transparent));
    // Image (50, 120) is scene y 320, past the capture's height of 300.
    EXPECT_EQ(image.pixelColor(50, 120), QColor(Qt::transparent));
}

// The panel's owner connects to these by name; their order is the class's published face.
TEST(EditController, SignalsAndSlotsInTheirOrder) {
    // The signals come first, then the slots in the order they are declared.
    const std::vector<std::string> expected = {
        "CurrentColorChanged(QColor)", "CurrentWidthChanged(int)", "SelectedFigure(bool)",
        "UndoRedoChanged(int,int)", "ClearSelection()", "DeleteSelectedFigures()", "Redo()",
        "RemoveEmptyFigures()", "SetColor(QColor)", "SetCreateLine()", "SetCreateArrow()",
        "SetCreateEllipse()", "SetCreateRect()", "SetCreatePencil()", "SetCreateText()",
        "SetCreateBlur()", "SetCreateNumber()", "SetWidth(int)", "Undo()", "WidthChanged(int)"};
    const QMetaObject& meta = EditController::staticMetaObject;
    std::vector<std::string> seen;
    // Starting at methodOffset() skips the methods inherited from QObject.
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i)
        seen.push_back(meta.method(i).methodSignature().toStdString());
    EXPECT_EQ(seen, expected);
    // The parameter names are part of what is checked too.
    EXPECT_EQ(meta.method(meta.indexOfMethod("UndoRedoChanged(int,int)")).parameterNames(),
              (QList<QByteArray>{"count_undo", "count_redo"}));
}
