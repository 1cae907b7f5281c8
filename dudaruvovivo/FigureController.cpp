/*
 * Binds one figure's shared description to the tool controller that the description makes, and
 * keeps the two in step. Geometry, colour and width go through the controller and are written back
 * into the description, and the callbacks are told when the rectangle or width changes. Selecting
 * asks the controller for handles and adds them to the scene that AddToScene recorded, so
 * AddToScene must come first for them to show. Dragging a handle rebuilds the rectangle from
 * handles 0 and 4 and reshapes the figure.
 */
#include "dudaruvovivo/FigureController.h"

#include <QGraphicsItem>
#include <QGraphicsScene>

#include <algorithm>

#include "dudaruvovivo/FigureGeometry.h"
#include "dudaruvovivo/FigureItem.h"
#include "dudaruvovivo/MarkerCreatorBase.h"
#include "dudaruvovivo/MoveMarkerBase.h"
#include "dudaruvovivo/ToolControllerText.h"

namespace dudaruvovivo {

namespace {

// Clears the item's lock for the life of the guard and puts it back after.
class ItemUnlock {
public:
    // Remembers the lock state before clearing it; a null item makes the guard do nothing.
    explicit ItemUnlock(FigureItemBase* item) : item_(item), locked_(item && item->IsLocked()) {
        if (item_) item_->SetLocked(false);
    }
    ~ItemUnlock() {
        if (item_) item_->SetLocked(locked_);
    }
    ItemUnlock(const ItemUnlock&) = delete;
    ItemUnlock& operator=(const ItemUnlock&) = delete;

private:
    FigureItemBase* item_;
    bool locked_;
};

// An undo can bring back a width of 0 or less; no figure is drawn thinner than 1.
int ClampWidth(int width) { return std::max(width, 1); }

QPointF FarCorner(const QRectF& r) { return QPointF(r.x() + r.width(), r.y() + r.height()); }

}  // namespace

FigureController::FigureController(std::shared_ptr<FigureDescription> description, WidthChanged onWidthChanged,
                                   RectChanged onRectChanged)
    : description_(std::move(description)),
      onWidthChanged_(std::move(onWidthChanged)),
      onRectChanged_(std::move(onRectChanged)) {
    if (!description_) return;
    toolController_ = description_->CreateToolController();
    // A description that cannot make its controller leaves an inert figure: no item, no handles.
    if (!toolController_) return;
    // The initial bounds, colour and width are applied with the item's lock cleared, and the lock
    // comes back as the constructor ends.
    ItemUnlock unlock(toolController_->GetFigureItem());
    MainItem()->setZValue(zValue_);
    const QRectF rect = description_->rect;
    // The two corners are passed as drawn, so a negative size keeps its direction: rect
    // (50,50,-20,10) gives from (50,50) and to (30,60).
    SetBounds(rect.topLeft(), FarCorner(rect), false);
    SetColor(description_->color);
    SetWidth(description_->width);
    // Only a text controller reports size changes; the handler keeps description_->rect matching
    // the typed text.
    if (auto* text = dynamic_cast<ToolControllerText*>(toolController_.get()))
        text->SetSizeChangedHandler([this] { OnTextSizeChanged(); });
}

FigureController::~FigureController() = default;

// A figure built without a description reports 0.
int64_t FigureController::GetId() const { return description_ ? description_->id : 0; }

std::shared_ptr<FigureDescription> FigureController::GetUpdatedDescription() {
    // Without a controller there is nothing to copy back, and the stored description is returned
    // unchanged.
    if (description_ && toolController_) description_->UpdateFromController(toolController_.get());
    return description_;
}

QRectF FigureController::GetRect() const { return description_ ? description_->rect : QRectF(); }

QGraphicsItem* FigureController::MainItem() const {
    return toolController_ ? toolController_->GetGraphicsItem() : nullptr;
}

void FigureController::AddToScene(QGraphicsScene* scene, QGraphicsItem* layer) {
    // Recorded before the checks, because SetSelected adds and removes handles through scene_.
    scene_ = scene;
    if (!scene || !MainItem()) return;
    // A layer that belongs to another scene is ignored, and the item goes straight into the scene.
    if (layer && layer->scene() == scene) MainItem()->setParentItem(layer);
    else scene->addItem(MainItem());
}

void FigureController::RemoveFromScene(QGraphicsScene* scene) {
    if (IsSelected()) SetSelected(false);
    QGraphicsItem* item = MainItem();
    // Nothing is removed if the item is in another scene or in none.
    if (!scene || !item || item->scene() != scene) return;
    // Out of the layer first: a removed child would still name it as its parent.
    item->setParentItem(nullptr);
    scene->removeItem(item);
}

void FigureController::SetSelected(bool selected) {
    // Repeating the current state does nothing, so handles are never created twice.
    if (selected == IsSelected() || !toolController_) return;
    selected_ = selected;
    if (!selected) {
        for (const auto& marker : markers_) {
            QGraphicsItem* item = marker->GetGraphicsItem();
            // Only handles that are in scene_ are removed; the list is cleared either way, which
            // drops this figure's references.
            if (scene_ && item->scene() == scene_) scene_->removeItem(item);
        }
        markers_.clear();
        return;
    }
    QSharedPointer<MarkerCreatorBase> creator = toolController_->CreateMarkerCreator();
    // Handles are made for the item's own rect and then moved to description_->rect by
    // UpdateMarkersIfSelected.
    markers_ = creator->CreateMarkers(this, toolController_->GetFigureItem()->GetRect());
    creator.reset();
    if (scene_)
        for (const auto& marker : markers_) scene_->addItem(marker->GetGraphicsItem());
    UpdateMarkersIfSelected();
}

void FigureController::HideMarkers() {
    for (const auto& marker : markers_) marker->GetGraphicsItem()->hide();
}

bool FigureController::OwnsItem(QGraphicsItem* item) const {
    if (!item) return false;
    if (IsMainItem(item)) return true;
    return std::any_of(markers_.begin(), markers_.end(),
                       [item](const QSharedPointer<MoveMarkerBase>& m) { return m->GetGraphicsItem() == item; });
}

bool FigureController::IsMainItem(QGraphicsItem* item) const { return item && item == MainItem(); }

void FigureController::SetBounds(const QPointF& from, const QPointF& to, bool transform) {
    if (!toolController_) return;
    // The controller may change the width while it fits the geometry; it reads and writes this
    // copy.
    int width = description_->width;
    description_->rect = toolController_->UpdateGeometry(from, to, transform, &width);
    UpdateMarkersIfSelected();
    // The rect callback fires on every call, before any width change is reported.
    if (onRectChanged_) onRectChanged_(description_->rect);
    // A width below 1 becomes 1, and onWidthChanged_ runs only when the clamped value differs:
    // stored 4 with the controller returning 0 stores 1 and calls it.
    width = ClampWidth(width);
    if (width != description_->width) {
        description_->width = width;
        if (onWidthChanged_) onWidthChanged_();
    }
}

void FigureController::SetColor(const QColor& color) {
    if (!toolController_) return;
    description_->color = color;
    toolController_->SetStyle(description_->color, description_->width);
    // An empty QRectF asks for a repaint of the whole item.
    MainItem()->update(QRectF());
}

void FigureController::SetWidth(int width) {
    if (!toolController_) return;
    description_->width = ClampWidth(width);
    // The controller may resize the stored rect to fit the new width before the style and bounds
    // are applied.
    toolController_->FitToWidth(description_->width, &description_->rect);
    ApplyStyle();
}

void FigureController::ApplyStyle() {
    toolController_->SetStyle(description_->color, description_->width);
    const QRectF rect = description_->rect;
    // Re-applies the stored bounds through SetBounds, which also moves the handles and runs the
    // callbacks.
    SetBounds(rect.topLeft(), FarCorner(rect), true);
    MainItem()->update(QRectF());
}

void FigureController::UpdateMarkersIfSelected() {
    if (IsSelected()) UpdateMarkers(description_->rect);
}

void FigureController::UpdateMarkers(const QRectF& rect) {
    // Every handle stays locked for the whole pass and is unlocked only after all have moved to
    // their MarkerPosition places.
    for (const auto& marker : markers_) marker->SetLocked(true);
    for (int i = 0; i < markers_.size(); ++i) markers_[i]->GetGraphicsItem()->setPos(MarkerPosition(rect, i));
    for (const auto& marker : markers_) marker->SetLocked(false);
}

void FigureController::OnMarkerMoved(MoveMarkerBase* marker, const QPointF& pos) {
    // Needs the full set of handles, because the rectangle is rebuilt from handle 0 (top left as
    // drawn) and handle 4 (the far corner).
    if (!toolController_ || markers_.size() != kMarkerCount) return;
    int index = -1;
    // Finds the dragged handle's index; a marker that is not one of this figure's is ignored.
    for (int i = 0; i < markers_.size(); ++i)
        if (markers_[i].data() == marker) index = i;
    if (index < 0) return;
    const QPointF p0 = markers_[0]->GetGraphicsItem()->pos();
    const QPointF p4 = markers_[4]->GetGraphicsItem()->pos();
    // The untouched coordinates come from handles 0 and 4: dragging handle 4 to (120,90) with
    // handle 0 at (10,10) gives (10,10,110,80).
    const QRectF rect = RectAfterMarkerMove(index, pos, p0, p4);
    {
        // The item's lock is lifted only for this reshape.
        ItemUnlock unlock(toolController_->GetFigureItem());
        SetBounds(rect.topLeft(), FarCorner(rect), true);
    }
    // The handles follow the dragged rectangle itself, not the controller's (maybe normalised) one.
    UpdateMarkers(rect);
}

// The handles follow the stored rect; moving the item does not recompute that rect here.
void FigureController::OnItemMoved() { UpdateMarkersIfSelected(); }

void FigureController::OnTextSizeChanged() {
    const QSizeF size = toolController_->GetSize();
    QGraphicsItem* item = MainItem();
    // The item's position plus its bounding rect's offset gives the text's top left in scene
    // terms; the size comes from the controller.
    const QPointF offset = item->boundingRect().topLeft();
    const QPointF position = item->pos();
    description_->rect =
        QRectF(position.x() + offset.x(), position.y() + offset.y(), size.width(), size.height());
    UpdateMarkersIfSelected();
}

}  // namespace dudaruvovivo
