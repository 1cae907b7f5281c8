// Every kind of edit, undone and redone, gives back the very same rendered image, pixel for pixel.

#include "EditorCanvas.h"

#include "dudaruvovivo/EditAction.h"
#include "dudaruvovivo/EditActionChangeFig.h"
#include "dudaruvovivo/FigureController.h"
#include "dudaruvovivo/MoveMarkerBase.h"
#include "dudaruvovivo/ToolControllerText.h"

#include <gtest/gtest.h>

#include <functional>

using namespace dudaruvovivo;
using editortest::EditorCanvas;

namespace {

// Figures in creation order. After Populate, 0 is the rectangle, 1 the line, 2 the text and 3 the
// counter.
std::shared_ptr<FigureController> FigureAt(EditController& editor, size_t i) { return editor.Figures().at(i); }

// Position of handle i. Handles exist only while the figure is selected, so callers select it
// first.
QPoint HandleAt(const std::shared_ptr<FigureController>& figure, int i) {
    return figure->GetMarkers().at(i)->GetGraphicsItem()->pos().toPoint();
}

// Sets the whole text through the editor widget and then leaves it, the sequence that records a
// text edit.
void Type(EditorCanvas& canvas, const std::shared_ptr<FigureController>& figure, const QString& content) {
    canvas.Editor().SelectFigure(figure);
    figure->GetToolController()->StartEditing();
    std::dynamic_pointer_cast<ToolControllerText>(figure->GetToolController())->GetEditor()->setPlainText(content);
    canvas.LeaveTextEditors();
}

// Figures that the edits work on: a rectangle, a line, a text and a counter.
void Populate(EditorCanvas& canvas) {
    auto& editor = canvas.Editor();
    canvas.Drag(QPoint(40, 40), QPoint(120, 100));
    editor.SetCreateLine();
    // With the selection cleared first, the colour change only sets the current colour. The line
    // is drawn in it and the rectangle keeps its own.
    editor.ClearSelection();
    editor.SetColor(QColor("#2060ff"));
    canvas.Drag(QPoint(150, 40), QPoint(300, 120));
    editor.SetCreateText();
    editor.ClearSelection();
    canvas.Click(QPoint(60, 160));
    Type(canvas, FigureAt(editor, 2), "Hello");
    editor.SetCreateNumber();
    editor.ClearSelection();
    canvas.Click(QPoint(300, 220));
    editor.ClearSelection();
    // Ends on the rectangle tool with nothing selected, so an edit that only drags either draws a
    // rectangle or moves an existing figure.
    editor.SetCreateRect();
}

struct Edit {
    const char* name;
    std::function<void(EditorCanvas&)> act;
};

}  // namespace

TEST(EditorUndoPixels, EveryEditUndoneAndRedoneRendersTheSameImage) {
    const std::vector<Edit> edits = {
        {"create rectangle", [](EditorCanvas& c) { c.Drag(QPoint(200, 150), QPoint(260, 250)); }},
        {"create arrow", [](EditorCanvas& c) { c.Editor().SetCreateArrow(); c.Drag(QPoint(200, 250), QPoint(330, 150)); }},
        {"create ellipse", [](EditorCanvas& c) { c.Editor().SetCreateEllipse(); c.Drag(QPoint(330, 250), QPoint(200, 150)); }},
        {"create pencil", [](EditorCanvas& c) { c.Editor().SetCreatePencil(); c.Drag(QPoint(200, 150), QPoint(330, 260), 9); }},
        {"create blur", [](EditorCanvas& c) { c.Editor().SetCreateBlur(); c.Drag(QPoint(180, 140), QPoint(340, 270)); }},
        {"create counter", [](EditorCanvas& c) { c.Editor().SetCreateNumber(); c.Drag(QPoint(220, 200), QPoint(240, 190)); }},
        {"create text", [](EditorCanvas& c) {
             c.Editor().SetCreateText();
             c.Click(QPoint(200, 200));
             Type(c, c.Editor().Figures().back(), "New text");
         }},
        {"move", [](EditorCanvas& c) { c.Drag(QPoint(40, 70), QPoint(90, 130)); }},
        {"resize by a handle", [](EditorCanvas& c) {
             // (40,70) lies on the rectangle's left edge: x is 40 and y is between 40 and 100. The
             // click selects it, so its handles exist.
             c.Click(QPoint(40, 70));
             c.Drag(HandleAt(FigureAt(c.Editor(), 0), 4), QPoint(20, 20));
         }},
        {"resize a counter", [](EditorCanvas& c) {
             // The counter placed at (300,220) is selected the same way.
             c.Click(QPoint(300, 220));
             c.Drag(HandleAt(FigureAt(c.Editor(), 3), 4), QPoint(340, 260));
         }},
        {"colour", [](EditorCanvas& c) { c.Editor().SelectFigure(FigureAt(c.Editor(), 1)); c.Editor().SetColor(QColor("#00c000")); }},
        {"width", [](EditorCanvas& c) {
             c.Editor().SelectFigure(FigureAt(c.Editor(), 0));
             // Live steps 7 to 16, then one commit: one record for the whole slide.
             for (int w = 7; w <= 16; ++w) c.Editor().SetWidth(w);
             c.Editor().WidthChanged(16);
         }},
        {"counter width", [](EditorCanvas& c) {
             c.Editor().SelectFigure(FigureAt(c.Editor(), 3));
             c.Editor().SetWidth(3);
             c.Editor().WidthChanged(3);
         }},
        {"text", [](EditorCanvas& c) { Type(c, FigureAt(c.Editor(), 2), "Hello, world"); }},
        {"text cleared", [](EditorCanvas& c) { Type(c, FigureAt(c.Editor(), 2), ""); }},
        {"delete", [](EditorCanvas& c) { c.Editor().SelectFigure(FigureAt(c.Editor(), 1)); c.Editor().DeleteSelectedFigures(); }},
        {"pack of several", [](EditorCanvas& c) {
             auto& e = c.Editor();
             // Three changes to three figures, applied through ApplyAndPush as one pack, so they
             // make one record and one undo step.
             auto pack = new EditActionsPack;
             pack->Add(new EditActionChangeFigColor(FigureAt(e, 0)->GetId(), FigureAt(e, 0)->GetDescription()->color, Qt::yellow));
             pack->Add(new EditActionChangeFigBounds(FigureAt(e, 1)->GetId(), 10, 20, -30, 40));
             pack->Add(new EditActionChangeFigWidth(FigureAt(e, 2)->GetId(), 6, 9));
             e.ApplyAndPush(pack);
         }},
    };
    // A fresh canvas for each edit, so each starts from the same four figures and the same
    // history.
    for (const auto& edit : edits) {
        EditorCanvas canvas;
        auto& editor = canvas.Editor();
        Populate(canvas);
        // QImage equality compares size, format and every pixel.
        const QImage before = canvas.Rendered();
        const size_t recorded = editor.History().Size();
        edit.act(canvas);
        // The same clean-up follows every history step below, so an emptied figure is gone before
        // each image is taken.
        editor.RemoveEmptyFigures();
        EXPECT_EQ(editor.History().Size(), recorded + 1) << edit.name;
        const QImage after = canvas.Rendered();
        EXPECT_NE(after, before) << edit.name;
        // Two rounds, so an undo that follows a redo must again give the image from before the
        // edit.
        for (int round = 0; round < 2; ++round) {
            editor.Undo();
            editor.RemoveEmptyFigures();
            editor.ClearSelection();
            EXPECT_EQ(canvas.Rendered(), before) << edit.name << ", undo " << round;
            editor.Redo();
            editor.RemoveEmptyFigures();
            editor.ClearSelection();
            EXPECT_EQ(canvas.Rendered(), after) << edit.name << ", redo " << round;
        }
        // Two of the images are written to fixed paths that nothing reads back.
        if (std::string(edit.name) == "create text") after.save("/tmp/editor-undo-pixels-text.png");
        if (std::string(edit.name) == "create blur") after.save("/tmp/editor-undo-pixels-blur.png");
    }
}
