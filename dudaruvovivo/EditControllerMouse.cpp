// The mouse gestures of the editor: presses, moves, releases and double clicks of the left button
// on the viewport become new figures, selections, moves, handle drags and text editing.

#include "dudaruvovivo/EditController.h"

#include "common/ScopeGuard.h"
#include "common/VadezuZozode.h"
#include "dudaruvovivo/EditActionChangeFig.h"
#include "dudaruvovivo/EditActionControlFig.h"
#include "dudaruvovivo/EditorTool.h"
#include "dudaruvovivo/FigureController.h"
#include "dudaruvovivo/FigureItem.h"
#include "dudaruvovivo/FigureType.h"
#include "dudaruvovivo/MoveMarkerBase.h"

#include <QCursor>
#include <QGraphicsItem>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QLineF>
#include <QMouseEvent>

namespace dudaruvovivo {

QPointF EditController::ToScene(const QPoint& viewPoint) const {
    // Without a view, the viewport point is used as it is.
    return view_ ? view_->mapToScene(viewPoint) : QPointF(viewPoint);
}

// localPos is in viewport coordinates; toPoint rounds it to whole pixels.
QPoint EditController::ViewPointOf(QMouseEvent* event) const { return event->localPos().toPoint(); }

bool EditController::FigureIsLive(const std::shared_ptr<FigureController>& figure) const {
    auto found = figures_.find(figure->GetId());
    // The pointer is compared as well as the id, so a figure removed and rebuilt under the same id
    // by undo is a different controller and counts as gone.
    return found != figures_.end() && found->second == figure;
}

// A handle lives only while its figure is selected; an undo or a deletion in the middle of a drag
// may have taken it away. The test compares pointers only and never touches the handle.
bool EditController::PressedHandleIsLive() const {
    return pressed_figure_ && pressed_figure_->IsSelected() && pressed_figure_->OwnsItem(pressed_item_);
}

EditController::HitResult EditController::HitTest(const QPoint& viewPoint) {
    HitResult result;
    auto* scene = Scene();
    if (!scene) return result;
    const QPointF scenePos = view_->mapToScene(viewPoint);
    // Items come topmost first. A handle of the selection or of a figure returns at once, while a
    // figure body is only remembered.
    const auto items = scene->items(scenePos, Qt::IntersectsItemShape, Qt::DescendingOrder, QTransform());
    for (QGraphicsItem* item : items) {
        // The selection's own main item is not a hit, so a press inside the selection falls
        // through to the figures or to empty space.
        if (selection_->OwnsItem(item) && !selection_->IsMainItem(item)) {
            return HitResult{item, selection_, dynamic_cast<MoveMarkerBase*>(item)};
        }
        for (const auto& entry : figures_) {
            const auto& figure = entry.second;
            if (!figure->OwnsItem(item)) continue;
            if (!figure->IsMainItem(item)) return HitResult{item, figure, dynamic_cast<MoveMarkerBase*>(item)};
            // The search goes on: among overlapping bodies the lowest one wins.
            result = HitResult{item, figure, nullptr};
        }
    }
    return result;
}

void EditController::UpdateCursor() {
    if (!view_) return;
    QWidget* viewport = view_->viewport();
    if (new_figure_) {
        viewport->setCursor(Qt::ArrowCursor);
        return;
    }
    // During a handle drag, the handle's cursor stays even when the pointer leaves the handle, as
    // long as the handle is still live.
    if (pressed_handle_ && PressedHandleIsLive()) {
        viewport->setCursor(pressed_handle_->GetCursor());
        return;
    }
    // Otherwise the cursor follows what lies under the pointer's current screen position.
    const HitResult hit = HitTest(view_->mapFromGlobal(QCursor::pos()));
    if (hit.handle) viewport->setCursor(hit.handle->GetCursor());
    else if (hit.figure) viewport->setCursor(Qt::SizeAllCursor);
    else viewport->setCursor(Qt::ArrowCursor);
}

void EditController::OnMousePress(QMouseEvent* event) {
    // Only the left button starts a gesture, and every piece of state from the last gesture is
    // reset before the hit test.
    if (event->button() != Qt::LeftButton) return;
    button_down_ = 1;
    press_point_ = ViewPointOf(event);
    dragging_ = false;
    pressed_item_ = nullptr;
    pressed_handle_ = nullptr;
    moved_figure_.reset();
    pressed_figure_.reset();
    if (!view_) return;

    const HitResult hit = HitTest(view_->mapFromGlobal(event->screenPos().toPoint()));
    pressed_item_ = hit.item;
    pressed_handle_ = hit.handle;
    if (hit.figure) {
        pressed_figure_ = hit.figure;
        pressed_figure_rect_ = hit.figure->GetRect();
    }
    if (hit.handle) {
        // Moves add the pointer's offset to this start position instead of following the pointer,
        // so the handle does not jump by where on it the press landed.
        handle_pos_at_press_ = hit.handle->GetGraphicsItem()->pos();
    } else if (!hit.item && tool_->StartsOn() == EditorTool::Start::Press) {
        // Press-started tools place their figure at once on empty space; its shape then follows
        // the pointer in OnMouseMove.
        CreateNumberAt(event);
    }
}

void EditController::OnMouseMove(QMouseEvent* event) {
    // The guard refreshes the cursor on every return path.
    ScopeGuard cursor([this] { UpdateCursor(); });
    const QPointF scenePos = ToScene(ViewPointOf(event));
    if (button_down_ != 1) return;

    if (new_figure_ && tool_->StartsOn() == EditorTool::Start::Press) {
        // A press-started figure follows the pointer from the first move, with no drag threshold.
        tool_->Follow(*new_figure_, ToScene(press_point_), scenePos, current_width_);
        return;
    }
    if (!dragging_) {
        // Moves within drag_threshold_ view pixels of the press are ignored, so a shaky click
        // stays a click. For example, an offset of (1,1) is 1.41 long and ignored, while (2,1) is
        // 2.24 and starts a drag.
        if (QLineF(QPointF(press_point_), QPointF(ViewPointOf(event))).length() <= drag_threshold_) return;
        dragging_ = true;
    }
    const QPointF pressScene = ToScene(press_point_);
    // A handle whose figure was deselected or undone during the drag is dropped, and the move
    // falls through to the cases below.
    if (pressed_handle_ && !PressedHandleIsLive()) pressed_handle_ = nullptr;
    if (pressed_handle_) {
        QPointF p = handle_pos_at_press_ + (scenePos - pressScene);
        // FilterPosition may adjust p or refuse the move; when it refuses, the handle stays where
        // it is.
        if (pressed_handle_->FilterPosition(&p)) {
            pressed_handle_->GetGraphicsItem()->setPos(p);
            pressed_handle_->NotifyMoved(p);
        }
        return;
    }
    if (pressed_item_) {
        if (auto figure = FindFigureByMainItem(pressed_item_)) {
            if (!moved_figure_) {
                // The rectangle at the first move is kept, and each step offsets it by the total
                // move rather than adding up small steps.
                moved_figure_ = figure;
                moved_figure_rect_ = figure->GetRect();
            }
            const QPointF o = scenePos - pressScene;
            figure->SetBounds(moved_figure_rect_.topLeft() + o, moved_figure_rect_.bottomRight() + o, true);
            // Each step selects the moved figure; once it is selected, no panel signal goes out.
            SelectFigure(figure);
            return;
        }
    }
    if (new_figure_) {
        tool_->Follow(*new_figure_, pressScene, scenePos, current_width_);
    } else if (tool_->StartsOn() == EditorTool::Start::Drag) {
        // On empty space, the first drag step of a drag-started tool creates the figure; later
        // steps take the Follow branch above.
        CreateFigureOnDrag(scenePos);
    }
}

std::shared_ptr<FigureController> EditController::PlaceNewFigure(
    const std::shared_ptr<FigureDescription>& description, const QRectF& rect) {
    NewFigureDescription(description);
    description->rect = rect;
    // Built by the creation action, which is not kept: the figure is recorded when it is finished.
    EditActionCreateFig(description).Redo(this);
    // The figure is looked up by id, so a create that registered nothing returns null.
    return FindFigure(description->id);
}

void EditController::CreateFigureOnDrag(const QPointF& scenePos) {
    const QPointF press = ToScene(press_point_);
    new_figure_ = PlaceNewFigure(tool_->MakeDescription(*this), tool_->PlacedRect(press, scenePos, current_width_));
    if (!new_figure_) return;
    // The figure's item is marked selected while it is being drawn and unmarked on release.
    if (auto tool = new_figure_->GetToolController()) tool->GetFigureItem()->SetSelected(true);
    SelectFigure(new_figure_);
}

void EditController::CreateNumberAt(QMouseEvent* event) {
    const QPointF c = ToScene(ViewPointOf(event));
    // The press point serves as both corners; the tool's PlacedRect turns it into the figure's
    // rectangle.
    new_figure_ = PlaceNewFigure(tool_->MakeDescription(*this), tool_->PlacedRect(c, c, current_width_));
}

void EditController::CreateTextAt(QMouseEvent* event) {
    const QPointF press = ToScene(press_point_);
    const QPointF release = ToScene(ViewPointOf(event));
    // The press and release points span the text box; for a plain click they coincide.
    auto figure = PlaceNewFigure(tool_->MakeDescription(*this), tool_->PlacedRect(press, release, current_width_));
    if (!figure) return;
    if (auto tool = figure->GetToolController()) tool->StartEditing();
    // The editor is open by now, so the fresh, empty figure survives the selection's clean-up.
    SelectFigure(figure);
}

void EditController::OnMouseRelease(QMouseEvent* event) {
    ScopeGuard cursor([this] { UpdateCursor(); });
    if (event->button() != Qt::LeftButton || button_down_ != 1) return;

    if (new_figure_) {
        auto figure = new_figure_;
        // The field is cleared first, so SelectFigure and the cursor refresh see no figure in
        // progress.
        new_figure_.reset();
        if (auto tool = figure->GetToolController()) tool->GetFigureItem()->SetSelected(false);
        // A figure deleted while it was being drawn is gone for good, and so is not recorded.
        if (FigureIsLive(figure)) {
            VadezuZozode::Instance().Counter("dudaruvovivo_figure_created",
                                             FigureTypeName(figure->GetDescription()->type), 1);
            SelectFigure(figure);
            // The creation is recorded with the finished shape, after the figure is selected.
            PushAction(new EditActionCreateFig(figure->GetDescription()));
        }
    } else if (!dragging_) {
        // A click on empty space with a click-started tool opens a text box. A click on an
        // unselected figure's body selects it. A click on a selected figure, a handle or empty
        // space clears the selection.
        if (tool_->StartsOn() == EditorTool::Start::Click && !pressed_item_) {
            CreateTextAt(event);
        } else if (pressed_item_) {
            auto figure = FindFigureByMainItem(pressed_item_);
            if (figure && !figure->IsSelected()) SelectFigure(figure);
            else SelectFigure(nullptr);
        } else {
            SelectFigure(nullptr);
        }
    } else if (pressed_handle_ || pressed_item_) {
        // The moved figure is recorded, or else the figure whose handle was dragged; changes of
        // the selection's own bounds are not recorded.
        const auto& record = moved_figure_ ? moved_figure_ : pressed_figure_;
        const QRectF& before = moved_figure_ ? moved_figure_rect_ : pressed_figure_rect_;
        if (record && record != selection_ && FigureIsLive(record)) {
            const QRectF now = record->GetRect();
            const double dx = now.x() - before.x(), dy = now.y() - before.y();
            // Size deltas are the change of the right and bottom edges minus the move. For
            // example, from (10,10,20,20) to (15,10,30,20) gives dx 5, dy 0, dw (45-30)-5 = 10 and
            // dh 0.
            const double dw = (now.x() + now.width()) - (before.x() + before.width()) - dx;
            const double dh = (now.y() + now.height()) - (before.y() + before.height()) - dy;
            PushAction(new EditActionChangeFigBounds(record->GetId(), dx, dy, dw, dh));
        }
    }
    // All gesture state is cleared after every left release handled here.
    dragging_ = false;
    pressed_figure_.reset();
    moved_figure_.reset();
    button_down_ = 0;
    pressed_handle_ = nullptr;
    pressed_item_ = nullptr;
}

void EditController::OnMouseDoubleClick(QMouseEvent* event) {
    ScopeGuard cursor([this] { UpdateCursor(); });
    if (event->button() != Qt::LeftButton || !view_) return;
    const HitResult hit = HitTest(view_->mapFromGlobal(event->screenPos().toPoint()));
    if (!hit.figure) return;
    SelectFigure(hit.figure);
    // A double click anywhere on a figure selects it and calls StartEditing on its tool
    // controller, if it has one.
    if (auto tool = hit.figure->GetToolController()) tool->StartEditing();
}

}  // namespace dudaruvovivo
