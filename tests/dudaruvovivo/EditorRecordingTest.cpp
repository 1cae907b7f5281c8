// What the editor's own operations record: deletion, colour, width and text edits.

#include "EditorCanvas.h"

#include "dudaruvovivo/FigureController.h"
#include "dudaruvovivo/FigureDescription.h"
#include "dudaruvovivo/ToolControllerText.h"

#include <QSignalSpy>

#include <functional>

#include <gtest/gtest.h>

using namespace dudaruvovivo;
using editortest::EditorCanvas;

namespace {

// Drags with the current tool and takes the last figure as the one the drag made.
std::shared_ptr<FigureController> DrawRect(EditorCanvas& canvas, QPoint from, QPoint to) {
    canvas.Drag(from, to);
    return canvas.Editor().Figures().back();
}

int WidthOf(const std::shared_ptr<FigureController>& figure) { return figure->GetDescription()->width; }

// Undo and redo as the tool panel triggers them.
void PanelUndo(EditController& editor) {
    // The clean-up after the history step lets an empty text figure disappear and leaves nothing
    // selected.
    editor.Undo();
    editor.RemoveEmptyFigures();
    editor.ClearSelection();
}
void PanelRedo(EditController& editor) {
    editor.Redo();
    editor.RemoveEmptyFigures();
    editor.ClearSelection();
}

// The slider dragged from its value to `to`: live steps, then one commit.
void SlideTo(EditController& editor, int from, int to) {
    // Steps start one past `from`: 6 to 12 calls SetWidth 7 through 12, then commits once with
    // WidthChanged(12). With equal values only the commit runs.
    for (int w = from; w != to;) {
        w += to > from ? 1 : -1;
        editor.SetWidth(w);
    }
    editor.WidthChanged(to);
}

}  // namespace

TEST(EditorRecording, UndoingAWidthChangeGivesTheFigureItsOwnWidthBack) {
    EditorCanvas canvas;
    auto& editor = canvas.Editor();
    auto figure = DrawRect(canvas, QPoint(40, 40), QPoint(100, 100));  // width 6

    // Slider 6 -> 12: one record; undo gives 6 back.
    SlideTo(editor, 6, 12);
    EXPECT_EQ(WidthOf(figure), 12);
    // Two records: the rectangle's creation, and one for the whole slide rather than one per live
    // step.
    EXPECT_EQ(editor.History().Size(), 2u);
    editor.Undo();
    EXPECT_EQ(WidthOf(figure), 6);
    editor.Redo();
    EXPECT_EQ(WidthOf(figure), 12);

    // With 12 committed, a figure of width 4 is selected and slid to 20: undo gives it 4, not 12.
    editor.ClearSelection();
    // With nothing selected, SetWidth only sets the width the next figure is drawn with.
    editor.SetWidth(4);
    auto thin = DrawRect(canvas, QPoint(150, 40), QPoint(200, 100));
    editor.ClearSelection();
    // This commit, made with nothing selected, must leave thin at 4. The slide below then starts
    // its record from the figure's own 4 while the slider reads 12.
    editor.WidthChanged(12);
    ASSERT_EQ(WidthOf(thin), 4);
    editor.SelectFigure(thin);
    const size_t before = editor.History().Size();
    SlideTo(editor, 12, 20);
    EXPECT_EQ(WidthOf(thin), 20);
    EXPECT_EQ(editor.History().Size(), before + 1);
    editor.Undo();
    EXPECT_EQ(WidthOf(thin), 4);
    EXPECT_EQ(WidthOf(figure), 12) << "the other figure was not selected";
    editor.Redo();
    EXPECT_EQ(WidthOf(thin), 20);
}

TEST(EditorRecording, KeyboardWidthStepsAreNotRecordedAndNeverGoBelowOne) {
    EditorCanvas canvas;
    auto& editor = canvas.Editor();
    auto figure = DrawRect(canvas, QPoint(40, 40), QPoint(100, 100));
    // Commits made by WidthChanged alone, 6 and then 7 to 10, change the selected figure without a
    // record; only its creation is in the history.
    editor.WidthChanged(6);
    for (int w : {7, 8, 9, 10}) editor.WidthChanged(w);
    EXPECT_EQ(WidthOf(figure), 10);
    EXPECT_EQ(editor.History().Size(), 1u);
    // Values below one, from the commit or from SetWidth, clamp to 1 for both the figure and the
    // current width. The next figure is then drawn with width 1.
    for (int w : {3, 2, 1, 0, -1}) editor.WidthChanged(w);
    EXPECT_EQ(WidthOf(figure), 1);
    EXPECT_EQ(editor.CurrentWidth(), 1);
    editor.SetWidth(-5);
    EXPECT_EQ(WidthOf(figure), 1);
    EXPECT_EQ(editor.CurrentWidth(), 1);
    editor.ClearSelection();
    EXPECT_EQ(WidthOf(DrawRect(canvas, QPoint(150, 40), QPoint(200, 100))), 1);
}

TEST(EditorRecording, ColourIsRecordedOnlyWithASelectedFigureEvenWhenUnchanged) {
    EditorCanvas canvas;
    auto& editor = canvas.Editor();
    auto figure = DrawRect(canvas, QPoint(40, 40), QPoint(100, 100));
    QSignalSpy colours(&editor, &EditController::CurrentColorChanged);
    QSignalSpy counts(&editor, &EditController::UndoRedoChanged);
    // The freshly drawn figure is still selected, so even this colour change, which changes
    // nothing, is recorded.
    editor.SetColor(QColor("#fc0d1b"));  // the colour it has
    EXPECT_EQ(editor.History().Size(), 2u);
    editor.SetColor(QColor("#00ff00"));
    EXPECT_EQ(figure->GetDescription()->color, QColor("#00ff00"));
    EXPECT_EQ(editor.History().Size(), 3u);
    // While a figure is selected, the colour changes emit no CurrentColorChanged, and each record
    // emits one UndoRedoChanged.
    EXPECT_EQ(colours.count(), 0);
    EXPECT_EQ(counts.count(), 2);
    editor.ClearSelection();
    // With nothing selected, the colour only becomes the current colour.
    editor.SetColor(QColor("#0000ff"));
    EXPECT_EQ(editor.History().Size(), 3u);
    EXPECT_EQ(editor.CurrentColor(), QColor("#0000ff"));
    EXPECT_EQ(figure->GetDescription()->color, QColor("#00ff00"));
}

TEST(EditorRecording, DeletingWithNothingSelectedRecordsAndEmitsNothing) {
    EditorCanvas canvas;
    auto& editor = canvas.Editor();
    DrawRect(canvas, QPoint(40, 40), QPoint(100, 100));
    editor.ClearSelection();
    QSignalSpy counts(&editor, &EditController::UndoRedoChanged);
    QSignalSpy selected(&editor, &EditController::SelectedFigure);
    editor.DeleteSelectedFigures();
    EXPECT_EQ(counts.count(), 0);
    EXPECT_EQ(selected.count(), 0);
    EXPECT_EQ(editor.Figures().size(), 1u);
}

// A text figure: left empty it leaves no trace; its first text records its creation, later edits
// record the change, and a text the user clears comes back with undo.
TEST(EditorRecording, TextEditsAreRecordedAndAClearedTextComesBack) {
    EditorCanvas canvas;
    auto& editor = canvas.Editor();
    editor.SetCreateText();
    // A click with the text tool opens an empty text figure. Leaving it and clearing the selection
    // removes it without any record.
    canvas.Click(QPoint(60, 60));
    canvas.LeaveTextEditors();
    editor.ClearSelection();
    EXPECT_TRUE(editor.Figures().empty());
    EXPECT_EQ(editor.History().Size(), 0u);

    canvas.Click(QPoint(100, 100));
    auto figure = editor.Figures().at(0);
    // Only the id is kept: text() and edit() look the figure up again on each call. text() reports
    // "<gone>" when no figure has that id.
    const int64_t id = figure->GetId();
    auto text = [&] {
        auto f = editor.HasFigure(id) ? editor.FindFigure(id) : nullptr;
        if (!f) return std::string("<gone>");
        return std::dynamic_pointer_cast<ToolControllerText>(f->GetToolController())->GetText();
    };
    // One edit as a user makes it: select, open the editor, replace the text, leave, then the
    // clean-up that drops an emptied figure.
    auto edit = [&](const QString& content) {
        editor.SelectFigure(editor.FindFigure(id));
        editor.FindFigure(id)->GetToolController()->StartEditing();
        auto controller = std::dynamic_pointer_cast<ToolControllerText>(editor.FindFigure(id)->GetToolController());
        controller->GetEditor()->setPlainText(content);
        canvas.LeaveTextEditors();
        editor.RemoveEmptyFigures();
    };
    auto* first = std::dynamic_pointer_cast<ToolControllerText>(figure->GetToolController())->GetEditor();
    first->setPlainText("abc");
    canvas.LeaveTextEditors();
    // The first text records the figure's creation, the only record so far.
    EXPECT_EQ(editor.History().Size(), 1u);
    edit("abcd");
    EXPECT_EQ(editor.History().Size(), 2u);
    edit("");
    EXPECT_EQ(editor.History().Size(), 3u);
    // Emptying an existing text is the third record, yet the figure leaves the canvas at once.
    EXPECT_EQ(text(), "<gone>") << "an emptied text leaves the canvas";

    // Undo walks back through the clearing, the edit and the creation; redo replays the same three
    // in order.
    const std::vector<std::string> undone = {"abcd", "abc", "<gone>"};
    for (const auto& expected : undone) {
        PanelUndo(editor);
        EXPECT_EQ(text(), expected);
    }
    const std::vector<std::string> redone = {"abc", "abcd", "<gone>"};
    for (const auto& expected : redone) {
        PanelRedo(editor);
        EXPECT_EQ(text(), expected);
    }
    PanelUndo(editor);
    EXPECT_EQ(text(), "abcd") << "again after a redo";
}

// A text figure closed with no text goes at the next step of any kind, and leaves no record.
TEST(EditorRecording, AnEmptyClosedTextGoesAtTheNextStepWithoutARecord) {
    // Six kinds of step, each run in a fresh canvas that holds one rectangle and one empty, closed
    // text figure.
    const std::vector<std::pair<const char*, std::function<void(EditController&)>>> steps = {
        {"selection change", [](EditController& e) { e.ClearSelection(); }},
        {"tool change", [](EditController& e) { e.SetCreateLine(); e.RemoveEmptyFigures(); e.ClearSelection(); }},
        {"undo", [](EditController& e) { PanelUndo(e); }},
        {"redo", [](EditController& e) { PanelRedo(e); }},
        {"delete", [](EditController& e) { e.RemoveEmptyFigures(); e.DeleteSelectedFigures(); }},
        {"render", [](EditController& e) { e.Render(); }},
    };
    for (const auto& step : steps) {
        EditorCanvas canvas;
        auto& editor = canvas.Editor();
        DrawRect(canvas, QPoint(40, 40), QPoint(100, 100));
        editor.ClearSelection();
        editor.SetCreateText();
        canvas.Click(QPoint(200, 150));
        canvas.LeaveTextEditors();
        // The empty text stays until some later step. A failure here ends the whole test, not just
        // this pass.
        ASSERT_EQ(editor.Figures().size(), 2u) << "kept until the next step";
        const size_t recorded = editor.History().Size();
        step.second(editor);
        // Every step removes the empty text without recording. Undo also takes back the
        // rectangle's creation, the only record, so it leaves no figures.
        EXPECT_EQ(editor.Figures().size(), std::string(step.first) == "undo" ? 0u : 1u) << step.first;
        EXPECT_EQ(editor.History().Size(), recorded) << step.first;
    }
}
