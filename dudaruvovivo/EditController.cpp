/*
 * Keeps the annotation figures of one selected area in an id-keyed registry, puts their items into
 * the view's scene under a clipping layer sized to the selection, and records their changes as
 * undoable actions. The constructor builds the selection figure first and then the layer from the
 * selection's normalised rectangle. Later bounds changes of the selection reach the layer, the
 * size label and the outside handler through OnSelectionBoundsChanged. Actions are pushed through
 * PushAction, and undo and redo run them through RunAction, so a push arriving during an undo or
 * redo is dropped. Slider widths are applied live by SetWidth and recorded as one history step by
 * WidthChanged. Render commits open text, clears the selection and paints the selected area of the
 * scene into a transparent pixmap.
 */
#include "dudaruvovivo/EditController.h"

#include "common/Logger.h"
#include "dudaruvovivo/EditAction.h"
#include "dudaruvovivo/EditActionChangeFig.h"
#include "dudaruvovivo/EditActionControlFig.h"
#include "dudaruvovivo/EditorTool.h"
#include "dudaruvovivo/FigureController.h"
#include "dudaruvovivo/FigureType.h"
#include "dudaruvovivo/ToolControllerText.h"
#include "dudaruvovivo/SelRectSizeRenderer.h"

#include <QGraphicsItem>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cstdlib>

namespace dudaruvovivo {

// An invisible item over the selection whose children, the figures, are cut to its rectangle.
class FigureLayer : public QGraphicsItem {
public:
    // ItemClipsChildrenToShape cuts each child figure's painting to shape(), which is the layer's
    // rectangle; ItemHasNoContents lets the scene skip painting the layer itself.
    FigureLayer() {
        setFlag(ItemClipsChildrenToShape);
        setFlag(ItemHasNoContents);
        // Above the selection's bright still (0.91), below the size label (0.92) and every handle.
        setZValue(0.911);
    }
    // The figures' items belong to their figures: they leave before the layer goes, never with it.
    ~FigureLayer() override {
        for (QGraphicsItem* child : childItems()) child->setParentItem(nullptr);
    }
    void SetRect(const QRectF& rect) {
        // An equal rectangle returns early. Otherwise prepareGeometryChange must run before rect_
        // changes, so the scene's index drops the old bounds instead of keeping a stale clip area.
        if (rect == rect_) return;
        prepareGeometryChange();
        rect_ = rect;
    }
    QRectF boundingRect() const override { return rect_; }
    QPainterPath shape() const override {
        QPainterPath path;
        path.addRect(rect_);
        return path;
    }
    void paint(QPainter*, const QStyleOptionGraphicsItem*, QWidget*) override {}

private:
    QRectF rect_;
};

// The editor starts with the line tool. tool_ is built in the initialiser list, before the body
// runs, because CreateSelectionFigure calls NewFigureDescription, which asks tool_ for a width.
EditController::EditController(QObject* parent, QGraphicsView* view, const QRectF& selectionRect,
                               const QImage& image, std::shared_ptr<SelRectSizeRenderer> sizeLabel)
    : QObject(parent),
      tool_(CreateEditorTool(FigureType::Line)),
      image_(image),
      size_label_(std::move(sizeLabel)),
      view_(view) {
    // The selection comes first because the layer takes its rectangle from it.
    CreateSelectionFigure(selectionRect);
    auto layer = std::make_unique<FigureLayer>();
    layer->SetRect(selection_->GetRect().normalized());
    // The layer enters the scene while the unique_ptr still owns it; figures added later are
    // attached under it.
    if (auto* scene = Scene()) scene->addItem(layer.get());
    figure_layer_ = std::move(layer);
    // No mouse move has arrived yet, so the cursor is set from whatever lies under the pointer
    // now.
    UpdateCursor();
}

// The history's actions go first (they may hold descriptions only), then the figures; the scene
// belongs to the view.
EditController::~EditController() = default;

// view_ is a QPointer, so a destroyed view reads as null and every scene step here is skipped.
QGraphicsScene* EditController::Scene() const { return view_ ? view_->scene() : nullptr; }

void EditController::CreateSelectionFigure(const QRectF& rect) {
    // NewFigureDescription hands out the next id and the tool defaults. The type and width are
    // overwritten afterwards, so the selection takes an id from the same counter but is typed
    // SelRect with zero width.
    auto description = std::make_shared<FigureDescriptionSelRect>();
    description->image = image_;
    NewFigureDescription(description);
    description->type = FigureType::SelRect;
    description->width = 0;
    description->rect = rect;
    // The selection gets only a bounds callback, no width callback. It is kept in selection_ and
    // not in figures_, so walks over the registry never touch it: selection, deletion,
    // RemoveEmptyFigures.
    selection_ = std::make_shared<FigureController>(
        description, std::function<void()>(), [this](const QRectF& r) { OnSelectionBoundsChanged(r); });
    if (auto* scene = Scene()) selection_->AddToScene(scene);
    selection_->SetSelected(true);
}

void EditController::NewFigureDescription(const std::shared_ptr<FigureDescription>& description) {
    // Ids start at 1 and only grow, so 0 is never handed out here, which lets FindFigure treat 0
    // as "no figure".
    description->id = next_id_++;
    description->type = current_tool_;
    description->color = current_color_;
    // The width is the current tool's NewFigureWidth of the slider width, not the slider width
    // itself.
    description->width = tool_->NewFigureWidth(current_width_);
}

void EditController::AddFigure(const std::shared_ptr<FigureDescription>& description) {
    // The figure reports its own width changes back through OnFigureWidthChanged; it is placed as
    // a child of the figure layer, so it is clipped to the selection.
    auto figure = std::make_shared<FigureController>(description, [this] { OnFigureWidthChanged(); },
                                                     std::function<void(const QRectF&)>());
    if (auto* scene = Scene()) figure->AddToScene(scene, figure_layer_.get());
    // A figure already under this id is replaced whole: its item must not stay behind on the canvas,
    // where nothing could reach it any more.
    auto& entry = figures_[description->id];
    if (entry) {
        if (auto* scene = Scene()) entry->RemoveFromScene(scene);
        else entry->SetSelected(false);
    }
    // Assigning replaces the old shared_ptr; the old controller lives on only while an action or
    // gesture field still holds it.
    entry = figure;
    // Text figures get their commit callback here, so a text figure rebuilt by an action records
    // its edits like a fresh one.
    SetFigureUpdatesHandler(figure);
}

std::shared_ptr<FigureDescription> EditController::RemoveFigure(std::int64_t id) {
    auto figure = FindFigure(id);
    if (!figure) return nullptr;
    if (auto* scene = Scene()) figure->RemoveFromScene(scene);
    else figure->SetSelected(false);
    // Nothing else becomes selected: a figure the user never picked must not be the next one deleted.
    figures_.erase(id);
    // The returned description is the figure's latest state, so the caller can rebuild the figure
    // as it was.
    return figure->GetUpdatedDescription();
}

std::shared_ptr<FigureController> EditController::FindFigure(std::int64_t id) const {
    // Id 0 means "no figure" and returns null without a log line.
    if (id == 0) return nullptr;
    auto found = figures_.find(id);
    if (found == figures_.end()) {
        LOG_ERROR << "can't find figure with id " << id;
        return nullptr;
    }
    return found->second;
}

bool EditController::HasFigure(std::int64_t id) const { return figures_.count(id) != 0; }

std::shared_ptr<FigureController> EditController::FindFigureByMainItem(QGraphicsItem* item) const {
    // This is a linear walk that returns the first figure whose main item, not a handle, is item.
    // The selection's items never match because the selection is not in the registry.
    for (const auto& entry : figures_)
        if (entry.second->IsMainItem(item)) return entry.second;
    return nullptr;
}

std::vector<std::shared_ptr<FigureController>> EditController::Figures() const {
    std::vector<std::shared_ptr<FigureController>> result;
    result.reserve(figures_.size());
    // The pointers are copied in id order, since flat_map keeps its keys sorted, so callers may
    // change the registry while walking the copy.
    for (const auto& entry : figures_) result.push_back(entry.second);
    return result;
}

void EditController::SelectFigure(const std::shared_ptr<FigureController>& target) {
    // Empty figures are pruned first, which can leave the registry empty; the panel then shows the
    // next figure's width and reports that nothing is selected.
    RemoveEmptyFigures();
    if (figures_.empty()) {
        ShowNextFigureWidth();
        Q_EMIT SelectedFigure(false);
        return;
    }
    bool registered = false;
    // The signals go out after the walk, so that a slot reacting to them meets every figure in its
    // final state.
    std::shared_ptr<FigureController> newly_selected;
    for (const auto& entry : figures_) {
        const auto& figure = entry.second;
        // The target is matched by id, not by pointer, so a controller rebuilt under the same id
        // is still found; every other figure is deselected.
        if (target && figure->GetId() == target->GetId()) {
            registered = true;
            // An already selected target sends no colour or width signal, so reselecting it on
            // each step of a move does not reset the panel.
            if (!figure->IsSelected()) {
                figure->SetSelected(true);
                newly_selected = figure;
            }
        } else {
            figure->SetSelected(false);
        }
    }
    if (newly_selected) {
        const auto description = newly_selected->GetDescription();
        Q_EMIT CurrentColorChanged(description->color);
        shown_width_ = description->width;
        Q_EMIT CurrentWidthChanged(description->width);
    }
    // A null target, or one not in the registry, leaves nothing selected.
    if (!registered) ShowNextFigureWidth();
    Q_EMIT SelectedFigure(registered);
}

void EditController::ShowNextFigureWidth() {
    const int next = tool_->NewFigureWidth(current_width_);
    // Emits only on a real change: if NewFigureWidth(5) returns 5 while shown_width_ is already 5,
    // nothing goes out.
    if (next == shown_width_) return;
    shown_width_ = next;
    Q_EMIT CurrentWidthChanged(next);
}

void EditController::ClearSelection() { SelectFigure(nullptr); }

void EditController::RemoveEmptyFigures() {
    for (auto it = figures_.begin(); it != figures_.end();) {
        auto tool = it->second->GetToolController();
        // Only figures whose tool controller reports itself empty are removed, such as the emptied
        // text OnTextCommitted expects to vanish. erase returns the next iterator, which keeps the
        // walk valid over the flat_map.
        if (tool && tool->IsEmpty()) {
            auto figure = it->second;
            if (auto* scene = Scene()) figure->RemoveFromScene(scene);
            else figure->SetSelected(false);
            it = figures_.erase(it);
        } else {
            ++it;
        }
    }
}

void EditController::SetTool(int type) {
    current_tool_ = type;
    // A fresh EditorTool replaces the old one on every switch; figures already drawn keep their
    // own type.
    tool_ = CreateEditorTool(type);
}

void EditController::SetCreateLine() { SetTool(FigureType::Line); }
void EditController::SetCreateArrow() { SetTool(FigureType::Arrow); }
void EditController::SetCreateEllipse() { SetTool(FigureType::Ellipse); }
void EditController::SetCreateRect() { SetTool(FigureType::Rect); }
void EditController::SetCreatePencil() { SetTool(FigureType::Pencil); }
void EditController::SetCreateText() { SetTool(FigureType::Text); }
void EditController::SetCreateBlur() { SetTool(FigureType::Blur); }
void EditController::SetCreateNumber() { SetTool(FigureType::Number); }

void EditController::OnFigureWidthChanged() {
    // Each selected figure's width is sent to the panel, so with several figures selected, the one
    // with the highest id is shown last.
    for (const auto& entry : figures_) {
        if (!entry.second->IsSelected()) continue;
        shown_width_ = entry.second->GetDescription()->width;
        Q_EMIT CurrentWidthChanged(shown_width_);
    }
}

void EditController::OnSelectionBoundsChanged(const QRectF& rect) {
    const QRectF n = rect.normalized();
    if (figure_layer_) figure_layer_->SetRect(n);
    if (size_label_) {
        // The label shows the rounded size at the bottom-right corner. For example, a rectangle
        // from (10,20) dragged to (-30,5) normalises to x -30, y 5, 40x15, and the label goes to
        // (10,20).
        size_label_->SetSize(QSize(qRound(n.width()), qRound(n.height())));
        size_label_->SetPosition(QPointF(n.x() + n.width(), n.y() + n.height()));
    }
    // The outside handler is called last, after the layer and the label are updated.
    if (on_selection_bounds_) on_selection_bounds_(n);
}

void EditController::FinishTextEditing() {
    // A copy: committing a text records it, and nothing may change the registry under the walk.
    for (const auto& figure : Figures())
        if (auto tool = figure->GetToolController()) tool->FinishEditing();
}

QPixmap EditController::Render() {
    // Order matters: text is committed while its figure is still registered, and then markers and
    // selection highlights are hidden so the picture has no handles.
    FinishTextEditing();
    selection_->HideMarkers();
    ClearSelection();
    const qreal ratio = image_.devicePixelRatio();
    const QRectF r = selection_->GetRect();
    // The pixel size is the rounded logical size times the image's ratio. For example, 100.4x50.6
    // at ratio 2 gives 100*2 by 51*2, which is 200x102; setDevicePixelRatio lets the painter work
    // in logical units.
    QPixmap pixmap(qRound(qRound(r.width()) * ratio), qRound(qRound(r.height()) * ratio));
    pixmap.setDevicePixelRatio(ratio);
    // A new pixmap holds whatever the memory held; a selection that reaches past the capture must
    // show nothing there, not that.
    pixmap.fill(Qt::transparent);
    auto* scene = Scene();
    // Without a scene a null pixmap is returned, not the transparent one.
    if (!scene) return QPixmap();
    QPainter painter(&pixmap);
    // The scene rectangle r is drawn onto the logical rectangle (0,0,w,h) of the pixmap; both have
    // the same size, so KeepAspectRatio scales by 1.
    scene->render(&painter, QRectF(0, 0, r.width(), r.height()), r, Qt::KeepAspectRatio);
    painter.end();
    return pixmap;
}

// ---- History ----

void EditController::PushAction(EditAction* action) {
    if (running_action_) {
        // Only a text editor closing while an undo or redo takes its figure away gets here; the
        // step that is running decides what the figure is, so the late change is not kept.
        LOG_WARNING << "Edit action recorded while another runs; dropped.";
        // The caller hands over ownership in both branches, so a dropped action is deleted here.
        delete action;
        return;
    }
    history_.Push(action);
    EmitUndoRedoChanged();
}

void EditController::ApplyAndPush(EditAction* action) {
    // The action is applied before it is pushed and outside any running action, so its push is
    // kept.
    RunAction(action, true);
    PushAction(action);
}

void EditController::RunAction(EditAction* action, bool redo) {
    const bool outer = running_action_;
    running_action_ = true;
    if (redo) action->Redo(this);
    else action->Undo(this);
    // The earlier flag is restored, not cleared, so an action run from inside another keeps the
    // outer guard up.
    running_action_ = outer;
}

void EditController::Undo() {
    // StepBack returns null when nothing is left to undo; the counts are sent either way.
    if (auto* action = history_.StepBack()) RunAction(action, false);
    else LOG_ERROR << "Invalid history pos.";
    EmitUndoRedoChanged();
}

void EditController::Redo() {
    if (auto* action = history_.StepForward()) RunAction(action, true);
    else LOG_ERROR << "Invalid history pos.";
    EmitUndoRedoChanged();
}

void EditController::EmitUndoRedoChanged() { Q_EMIT UndoRedoChanged(history_.UndoCount(), history_.RedoCount()); }

EditAction* EditController::MakeSelectionPack(
    const std::function<EditAction*(std::shared_ptr<FigureController>)>& make) {
    auto pack = std::make_unique<EditActionsPack>();
    // Gathers one make() result per selected figure, in id order, into a single pack, so one undo
    // reverts them all.
    for (const auto& entry : figures_)
        if (entry.second->IsSelected()) pack->Add(make(entry.second));
    // With nothing selected, the unique_ptr frees the empty pack and null is returned; otherwise
    // ownership passes to the caller.
    if (pack->IsEmpty()) return nullptr;
    return pack.release();
}

void EditController::DeleteSelectedFigures() {
    // Empty figures are dropped first, so they are not recorded as removed.
    RemoveEmptyFigures();
    auto* pack = MakeSelectionPack([](std::shared_ptr<FigureController> figure) -> EditAction* {
        // Each removal carries the figure's updated description, so the action holds its latest
        // state.
        return new EditActionRemoveFig(figure->GetUpdatedDescription());
    });
    if (!pack) return;
    ApplyAndPush(pack);
    // Deselects whatever is left and tells the panel that nothing is selected.
    ClearSelection();
}

void EditController::SetColor(const QColor& color) {
    // The colour becomes the default for new figures even when nothing is selected.
    current_color_ = color;
    // color is captured by reference, and it is only used while SetColor runs, inside
    // MakeSelectionPack.
    auto* pack = MakeSelectionPack([&color](std::shared_ptr<FigureController> figure) -> EditAction* {
        return new EditActionChangeFigColor(figure->GetId(), figure->GetDescription()->color, color);
    });
    if (pack) ApplyAndPush(pack);
}

void EditController::SetWidth(int width) {
    // No figure is ever thinner than one unit, whatever reaches this slot.
    width = std::max(1, width);
    // The first width seen sets the commit baseline that WidthChanged measures a drag from.
    if (committed_width_ == no_width_) committed_width_ = width;
    current_width_ = width;
    shown_width_ = width;
    for (const auto& entry : figures_) {
        if (!entry.second->IsSelected()) continue;
        const int had = entry.second->GetDescription()->width;
        auto drag = width_drags_.find(entry.first);
        // On the first live step a figure's width is recorded as both before and left_at. If a
        // later step finds the figure at a width other than where it was left, as after an undo,
        // before restarts from that width. For example, a figure at 4 with the slider moved to 6
        // and then 8 ends with before 4 and left_at 8.
        if (drag == width_drags_.end()) drag = width_drags_.emplace(entry.first, WidthDrag{had, had}).first;
        else if (drag->second.left_at != had) drag->second.before = had;
        entry.second->SetWidth(width);
        // left_at is read back after SetWidth, so it holds the width the figure actually took.
        drag->second.left_at = entry.second->GetDescription()->width;
    }
}

void EditController::WidthChanged(int width) {
    width = std::max(1, width);
    // Also when the width is the editor's own already: a selected figure may show another.
    bool differs = width != current_width_;
    for (const auto& entry : figures_)
        if (entry.second->IsSelected() && entry.second->GetDescription()->width != width) differs = true;
    if (differs) SetWidth(width);
    const int delta = width - committed_width_;
    // A pack is recorded only when the width moved at least width_commit_threshold_ from the last
    // commit. For example, with a commit at 4, a release at 6 (delta 2) records nothing, while a
    // release at 7 (delta 3) records each figure's before width against its width now.
    if (std::abs(delta) >= width_commit_threshold_) {
        auto* pack = MakeSelectionPack([this](std::shared_ptr<FigureController> figure) -> EditAction* {
            const int now = figure->GetDescription()->width;
            auto drag = width_drags_.find(figure->GetId());
            const int old = drag != width_drags_.end() ? drag->second.before : now;
            return new EditActionChangeFigWidth(figure->GetId(), old, now);
        });
        // PushAction is used, not ApplyAndPush, because the figures already carry the new width
        // from SetWidth and the action only needs recording.
        if (pack) PushAction(pack);
    }
    // The drag records and the baseline reset after every call, committed or not, so a small move
    // leaves its width in place without a history step.
    width_drags_.clear();
    committed_width_ = width;
    shown_width_ = width;
}

void EditController::SetFigureUpdatesHandler(const std::shared_ptr<FigureController>& figure) {
    auto text = std::dynamic_pointer_cast<ToolControllerText>(figure->GetToolController());
    if (!text) return;
    const std::int64_t id = figure->GetId();
    // The lambda captures the id, not the controller, so it finds whichever figure holds that id
    // when the commit arrives.
    text->SetTextChangedHandler([this, id](const std::string& old_text, const std::string& new_text) {
        OnTextCommitted(id, old_text, new_text);
    });
}

void EditController::OnTextCommitted(std::int64_t id, const std::string& old_text, const std::string& new_text) {
    // An empty old text means a figure just placed by CreateTextAt, which recorded nothing, so its
    // first commit records its creation.
    if (old_text.empty()) {
        if (auto figure = FindFigure(id)) PushAction(new EditActionCreateFig(figure->GetUpdatedDescription()));
        return;
    }
    if (new_text.empty()) {
        // The emptied figure is dropped at the next selection change; undo must bring it back.
        if (auto figure = FindFigure(id)) {
            // The description object is kept, not only the id, because the figure itself is about
            // to be removed.
            PushAction(new EditActionClearFigText(figure->GetDescription(), old_text));
            return;
        }
    }
    // Any other edit, including an emptied text whose figure is no longer registered, is recorded
    // by id as a text change.
    PushAction(new EditActionChangeFigText(id, old_text, new_text));
}

}  // namespace dudaruvovivo
