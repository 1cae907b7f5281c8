// The edit actions' debug texts, and what each action does to a figure when it is redone and undone.

#include "EditorCanvas.h"

#include "dudaruvovivo/EditActionChangeFig.h"
#include "dudaruvovivo/EditActionControlFig.h"
#include "dudaruvovivo/FigureController.h"
#include "dudaruvovivo/FigureDescription.h"
#include "dudaruvovivo/ToolControllerText.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace dudaruvovivo;
using editortest::EditorCanvas;

namespace {

// Tests the editor's edit actions. It checks the debug text each action gives, and that redo and
// undo change a figure found by its id. It checks that an action logs and does nothing when the
// figure is gone or is the wrong type. It also checks that undoing a deletion brings a figure back
// with its id, bounds, colour, width and points.
std::shared_ptr<FigureDescription> Described(int type, int64_t id) {
    auto d = std::make_shared<FigureDescription>();
    d->type = type;
    d->id = id;
    return d;
}

}  // namespace

TEST(EditAction, DebugTexts) {
    auto pack = std::make_unique<EditActionsPack>();
    pack->Add(new EditActionChangeFigColor(3, Qt::red, Qt::blue));
    pack->Add(new EditActionCreateFig(Described(FigureType::Arrow, 4)));
    const std::vector<std::pair<std::unique_ptr<EditAction>, std::string>> cases = [&] {
        std::vector<std::pair<std::unique_ptr<EditAction>, std::string>> v;
        // The second pair in the text is the first pair plus the size: 3+10=13 and 4+20=24.
        v.emplace_back(new EditActionChangeFigBounds(5, 3, 4, 10, 20), "change_bounds #5 3, 4; 13, 24");
        // Same sum with fractions: -0.5+1/3 prints as -0.166667 and 1.25+0 stays 1.25.
        v.emplace_back(new EditActionChangeFigBounds(6, -0.5, 1.25, 1.0 / 3, 0), "change_bounds #6 -0.5, 1.25; -0.166667, 1.25");
        v.emplace_back(new EditActionCreateFig(Described(FigureType::Number, 7)), "create_fig #7 type: number");
        v.emplace_back(new EditActionRemoveFig(Described(FigureType::SelRect, 8)), "remove_fig #8 type: sel_rect");
        v.emplace_back(new EditActionChangeFigWidth(9, 6, 12), "change_width #9 with delta 6");
        // The delta is the new width minus the old one, so 6-20 gives -14.
        v.emplace_back(new EditActionChangeFigWidth(9, 20, 6), "change_width #9 with delta -14");
        v.emplace_back(new EditActionChangeFigColor(10, Qt::red, Qt::red), "change_color #10");
        v.emplace_back(new EditActionChangeFigText(11, "abc", "abcd"), "change_text #11old 'abc'; new 'abcd'");
        // Each inner action's text is followed by ", ", which leaves ", " before the "]". An empty
        // pack prints "[  ]".
        v.emplace_back(pack.release(), "pack: [ change_color #3, create_fig #4 type: arrow,  ]");
        v.emplace_back(new EditActionsPack, "pack: [  ]");
        return v;
    }();
    for (const auto& c : cases) EXPECT_EQ(c.first->ToString(), c.second);
}

// Each action on a live figure: redo gives the new state, undo the old one, and both do nothing
// (but log) once the figure is gone.
TEST(EditAction, ChangesReachTheFigureByIdAndSkipAFigureThatIsGone) {
    EditorCanvas canvas;
    auto& editor = canvas.Editor();
    // The drag makes a figure whose rect is 40 40 100 60, which is the "before" state of the
    // bounds case.
    canvas.Drag(QPoint(40, 40), QPoint(140, 100));
    auto figure = editor.Figures().back();
    const int64_t id = figure->GetId();
    // This sets the width 6 that the width case expects as its starting state.
    figure->SetWidth(6);

    struct Case {
        const char* name;
        std::function<EditAction*()> make;
        std::function<std::string()> state;
        std::string before, after;
    };
    auto rect = [&] {
        const QRectF r = editor.FindFigure(id)->GetRect();
        return QString("%1 %2 %3 %4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()).toStdString();
    };
    auto color = [&] { return editor.FindFigure(id)->GetDescription()->color.name().toStdString(); };
    auto width = [&] { return std::to_string(editor.FindFigure(id)->GetDescription()->width); };
    const std::vector<Case> cases = {
        {"bounds", [&] { return new EditActionChangeFigBounds(id, 10, -5, 20, 30); }, rect, "40 40 100 60", "50 35 120 90"},
        {"colour", [&] { return new EditActionChangeFigColor(id, QColor("#fc0d1b"), QColor("#00ff00")); }, color,
         "#fc0d1b", "#00ff00"},
        {"width", [&] { return new EditActionChangeFigWidth(id, 6, 20); }, width, "6", "20"},
    };
    for (const auto& c : cases) {
        // A fresh action is made for each case, and each case must undo back to "before", so the
        // cases do not change each other's starting state.
        std::unique_ptr<EditAction> action(c.make());
        EXPECT_EQ(c.state(), c.before) << c.name;
        action->Redo(&editor);
        EXPECT_EQ(c.state(), c.after) << c.name;
        action->Undo(&editor);
        EXPECT_EQ(c.state(), c.before) << c.name;
    }

    // A text action meant for a text figure leaves any other figure alone.
    testsupport::LogCapture wrong;
    EditActionChangeFigText(id, "a", "b").Redo(&editor);
    EXPECT_TRUE(wrong.Contains("invalid figure type for this action"));

    // The figure is removed by hand. The id is kept, so the same actions now search for a figure
    // that no longer exists.
    editor.SelectFigure(figure);
    editor.DeleteSelectedFigures();
    for (const auto& c : cases) {
        testsupport::LogCapture log;
        std::unique_ptr<EditAction> action(c.make());
        action->Redo(&editor);
        action->Undo(&editor);
        // Redo and undo each fail quietly. The check only needs the missing-id message somewhere
        // in the captured log.
        EXPECT_TRUE(log.Contains("can't find figure with id " + std::to_string(id))) << c.name;
    }
}

TEST(EditAction, RemovalAndCreationBringTheFigureBackAsItWasUnderItsId) {
    EditorCanvas canvas;
    auto& editor = canvas.Editor();
    editor.SetCreatePencil();
    // This draws a pencil stroke through the canvas, with 8 passed to the drag. The test later
    // expects at least 8 points.
    canvas.Drag(QPoint(40, 40), QPoint(140, 100), 8);
    auto figure = editor.Figures().back();
    const int64_t id = figure->GetId();
    // The colour is set after the stroke is drawn, and the restored figure must still have it. So
    // the deletion must record the figure's updated state.
    editor.SetColor(QColor("#123456"));
    const auto pencil = std::dynamic_pointer_cast<FigureDescriptionPencil>(figure->GetUpdatedDescription());
    ASSERT_TRUE(pencil);
    const auto points = pencil->points;
    ASSERT_GE(points.size(), 8u);
    const QRectF rect = figure->GetRect();

    // Nothing is selected by hand here. The test relies on the newly drawn figure being the
    // selected one.
    editor.DeleteSelectedFigures();
    EXPECT_FALSE(editor.HasFigure(id));
    editor.Undo();
    auto back = editor.FindFigure(id);
    ASSERT_TRUE(back);
    // Undo builds a new figure object from the saved description rather than reusing the old one,
    // so only its state is compared.
    EXPECT_NE(back, figure) << "a new figure on the same description";
    EXPECT_EQ(back->GetRect(), rect);
    EXPECT_EQ(back->GetDescription()->color, QColor("#123456"));
    EXPECT_EQ(back->GetDescription()->width, 6);
    EXPECT_EQ(std::dynamic_pointer_cast<FigureDescriptionPencil>(back->GetUpdatedDescription())->points, points);
}
