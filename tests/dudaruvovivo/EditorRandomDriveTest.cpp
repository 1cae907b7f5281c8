// A random user: presses, moves, releases and double clicks anywhere (often on figures and their
// handles), switches tools, types into texts, recolours, rethickens, deletes, undoes and redoes, in
// thousands of steps. Nothing may crash, the history must stay consistent and the canvas must
// still render.

#include "EditorCanvas.h"

#include "dudaruvovivo/FigureController.h"
#include "dudaruvovivo/MoveMarkerBase.h"
#include "dudaruvovivo/ToolControllerText.h"

#include <QPainter>

#include <gtest/gtest.h>

#include <random>

using namespace dudaruvovivo;
using editortest::EditorCanvas;

namespace {

// Drives one EditorCanvas and its EditController from a single mt19937 seed, so a failing seed
// replays the same steps. down_ remembers an unreleased press, and last_ is the point that Near
// and Move start from.
class RandomUser {
public:
    RandomUser(EditorCanvas& canvas, unsigned seed) : canvas_(canvas), editor_(canvas.Editor()), rng_(seed) {
        // Keeps the counts from the latest UndoRedoChanged. Until the first signal arrives the
        // pair stays at -1, and Check skips the comparison.
        QObject::connect(&editor_, &EditController::UndoRedoChanged, [this](int u, int r) {
            last_counts_ = {u, r};
        });
    }

    void Step() {
        // Sixteen equally likely cases: presses 2/16, moves 3/16, releases 2/16, and every other
        // action 1/16, the default branch included.
        switch (Pick(16)) {
            case 0:
            case 1: canvas_.Press(Target()); down_ = true; break;
            case 2:
            case 3:
            case 4: Move(); break;
            case 5:
            case 6: canvas_.Release(Near()); down_ = false; break;
            // A full double click in the order Qt delivers it: press, release, double-click event,
            // release. The button ends up released.
            case 7: {
                const QPoint p = Target();
                canvas_.Press(p);
                canvas_.Release(p);
                canvas_.DoubleClick(p);
                canvas_.Release(p);
                down_ = false;
                break;
            }
            case 8: ChooseTool(); break;
            case 9: Panel(&EditController::Undo); break;
            case 10: Panel(&EditController::Redo); break;
            case 11:
                editor_.RemoveEmptyFigures();
                editor_.DeleteSelectedFigures();
                break;
            case 12: editor_.SetColor(QColor::fromHsv(Pick(360), 255, 255)); break;
            case 13: Slide(); break;
            case 14: Type(); break;
            default:
                // Raw history steps without the panel's clean-up, and stray events.
                if (Pick(2)) editor_.Undo();
                else editor_.Redo();
                QApplication::processEvents();
                break;
        }
    }

    // After every step the history position never passes its size, and the size never passes
    // EditHistory::kLimit. The last signalled counts must equal Position undo steps and Size minus
    // Position redo steps, and at most one figure may be selected.
    void Check(int step) {
        const auto& history = editor_.History();
        ASSERT_LE(history.Position(), history.Size()) << "step " << step;
        ASSERT_LE(history.Size(), EditHistory::kLimit) << "step " << step;
        if (last_counts_.first >= 0) {
            ASSERT_EQ(last_counts_.first, static_cast<int>(history.Position())) << "step " << step;
            ASSERT_EQ(last_counts_.second, static_cast<int>(history.Size() - history.Position())) << "step " << step;
        }
        int selected = 0;
        for (const auto& figure : editor_.Figures()) selected += figure->IsSelected() ? 1 : 0;
        ASSERT_LE(selected, 1) << "step " << step;
    }

private:
    // Uniform over 0 to n - 1 inclusive; n must be at least 1.
    int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

    // Half the time a place where something is: a figure's corner, middle or handle.
    QPoint Target() {
        const auto figures = editor_.Figures();
        // When figures exist, half the time it picks one, then half of those times one of its
        // handles, otherwise one of four spots on its rectangle. Pick(8) relies on a figure with
        // handles having eight of them.
        if (!figures.empty() && Pick(2)) {
            const auto& figure = figures[Pick(static_cast<int>(figures.size()))];
            const auto& markers = figure->GetMarkers();
            if (!markers.empty() && Pick(2)) return Jitter(markers[Pick(8)]->GetGraphicsItem()->pos().toPoint());
            const QRectF r = figure->GetRect();
            const QPointF spots[] = {r.topLeft(), r.center(), r.bottomRight(), QPointF(r.left(), r.center().y())};
            return Jitter(spots[Pick(4)].toPoint());
        }
        // Otherwise, one time in four, it picks a handle of the editor's selection, if that has
        // any.
        if (Pick(4) == 0) {
            const auto& markers = editor_.Selection()->GetMarkers();
            if (!markers.isEmpty()) return Jitter(markers[Pick(8)]->GetGraphicsItem()->pos().toPoint());
        }
        // x falls in -20..419 and y in -20..319.
        last_ = QPoint(Pick(440) - 20, Pick(340) - 20);  // now and then off the canvas
        return last_;
    }
    QPoint Jitter(QPoint p) {
        // Up to two pixels off on each axis. The point is stored in last_, so later moves and
        // releases start from the target.
        last_ = p + QPoint(Pick(5) - 2, Pick(5) - 2);
        return last_;
    }
    QPoint Near() { return last_ + QPoint(Pick(61) - 30, Pick(61) - 30); }
    void Move() {
        const int moves = 1 + Pick(4);
        for (int i = 0; i < moves; ++i) {
            // Two moves in three jump up to 30 pixels, the rest creep at most one. Each move is a
            // drag while down_ is set.
            last_ = Pick(3) ? Near() : last_ + QPoint(Pick(3) - 1, Pick(3) - 1);
            canvas_.Move(last_, down_);
        }
    }
    void ChooseTool() {
        using Slot = void (EditController::*)();
        static const Slot tools[] = {&EditController::SetCreateLine,   &EditController::SetCreateArrow,
                                     &EditController::SetCreateEllipse, &EditController::SetCreateRect,
                                     &EditController::SetCreatePencil, &EditController::SetCreateText,
                                     &EditController::SetCreateBlur,   &EditController::SetCreateNumber};
        Panel(tools[Pick(8)]);
    }
    // A panel signal: the slot, then the dialog's clean-up.
    void Panel(void (EditController::*slot)()) {
        (editor_.*slot)();
        // The same clean-up follows undo, redo and tool changes, so empty figures and the
        // selection do not outlast the action.
        editor_.RemoveEmptyFigures();
        editor_.ClearSelection();
    }
    void Slide() {
        if (Pick(3) == 0) {
            // One slide in three is a single committed step of -2 to +2 from the current width,
            // with no live SetWidth calls.
            editor_.WidthChanged(editor_.CurrentWidth() + Pick(5) - 2);  // keyboard steps
            return;
        }
        const int to = 1 + Pick(30);
        // Live calls walk one step at a time from the current width towards a target of 1..30,
        // then commit once. From 6 to 9 this gives SetWidth(6), (7), (8), then WidthChanged(9); if
        // the two are already equal, only the commit runs.
        for (int w = editor_.CurrentWidth(); w != to; w += (to > w ? 1 : -1)) editor_.SetWidth(w);
        editor_.WidthChanged(to);
    }
    void Type() {
        static const char* const texts[] = {"", "a", "Hello", "Привет", "two\nlines", "  "};
        for (const auto& figure : editor_.Figures()) {
            auto text = std::dynamic_pointer_cast<ToolControllerText>(figure->GetToolController());
            if (text && text->GetEditor() && text->GetEditor()->isVisible())
                text->GetEditor()->setPlainText(QString::fromUtf8(texts[Pick(6)]));
        }
        // Delivers the text changes before the editors may be left, which happens half the time.
        QApplication::processEvents();
        if (Pick(2)) canvas_.LeaveTextEditors();
    }

    EditorCanvas& canvas_;
    EditController& editor_;
    std::mt19937 rng_;
    bool down_ = false;
    QPoint last_{100, 100};
    std::pair<int, int> last_counts_{-1, -1};
};

// Renders the whole scene into a 400 by 300 black image. The loop only checks that the result is
// not null.
QImage PaintScene(QGraphicsScene& scene) {
    QImage image(400, 300, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::black);
    QPainter painter(&image);
    scene.render(&painter);
    return image;
}

}  // namespace

// One test per seed, so that each stays well inside the per-test limit on a loaded machine.
class EditorRandomDrive : public ::testing::TestWithParam<unsigned> {};

TEST_P(EditorRandomDrive, ThousandsOfRandomStepsKeepTheEditorSound) {
    {
        const unsigned seed = GetParam();
        SCOPED_TRACE("seed " + std::to_string(seed));
        EditorCanvas canvas;
        RandomUser user(canvas, seed);
        for (int step = 0; step < 3000; ++step) {
            user.Step();
            user.Check(step);
            // A failed ASSERT inside Check returns only from Check, so the run is stopped here.
            if (::testing::Test::HasFatalFailure()) return;
            // Renders at steps 0, 250, ..., 2750, twelve times per seed.
            if (step % 250 == 0) {
                EXPECT_FALSE(PaintScene(canvas.Scene()).isNull());
            }
        }
        // Everything undone, everything redone, and the final image.
        auto& editor = canvas.Editor();
        while (editor.History().Position() > 0) editor.Undo();
        while (editor.History().Position() < editor.History().Size()) editor.Redo();
        const QRectF area = editor.Selection()->GetRect();
        const QPixmap result = editor.Render();
        // The rendered pixmap must be the selection rectangle's size, with each side rounded.
        EXPECT_EQ(result.size(), QSize(qRound(area.width()), qRound(area.height())));
        // Only seed 1 writes its final image, to a fixed path that nothing reads back.
        if (seed == 1) result.save("/tmp/editor-random-drive.png");
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, EditorRandomDrive, ::testing::Values(1u, 2u, 3u));
