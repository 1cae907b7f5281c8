#pragma once

#include <QColor>
#include <QList>
#include <QRectF>
#include <QSharedPointer>

#include <cstdint>
#include <functional>
#include <memory>

#include "dudaruvovivo/FigureDescription.h"
#include "dudaruvovivo/FigureType.h"
#include "dudaruvovivo/ToolControllerBase.h"

class QGraphicsItem;
class QGraphicsScene;

namespace dudaruvovivo {

// One figure on the canvas: joins its shared description and its tool controller, places the item
// in the scene, keeps the description in step with the shape, and owns the eight handles while the
// figure is selected.
class FigureController : public FigureCallback {
public:
    using WidthChanged = std::function<void()>;
    using RectChanged = std::function<void(const QRectF&)>;

    // Builds the figure from the description. Either function may be empty.
    FigureController(std::shared_ptr<FigureDescription> description, WidthChanged onWidthChanged,
                     RectChanged onRectChanged);
    ~FigureController() override;

    int64_t GetId() const;
    std::shared_ptr<FigureDescription> GetDescription() const { return description_; }
    // The description after copying back what only the tool controller knows.
    std::shared_ptr<FigureDescription> GetUpdatedDescription();
    // Null only for a description that could not make a controller; such a figure does nothing.
    std::shared_ptr<ToolControllerBase> GetToolController() const { return toolController_; }
    QRectF GetRect() const;

    // The item belongs to the tool controller and the handles to this figure, not to the scene:
    // remove the figure (RemoveFromScene) before the scene is destroyed, or the scene deletes them.
    // With a layer (an item of that scene), the figure's item becomes the layer's child and is cut to
    // its shape; the handles stay above everything.
    void AddToScene(QGraphicsScene* scene, QGraphicsItem* layer = nullptr);
    // Deselects first, so the handles leave the scene too.
    void RemoveFromScene(QGraphicsScene* scene);
    void SetSelected(bool selected);
    bool IsSelected() const override { return selected_; }
    void HideMarkers();
    // The figure's item or one of its handles' items.
    bool OwnsItem(QGraphicsItem* item) const;
    bool IsMainItem(QGraphicsItem* item) const;
    // The handles in handle order while selected; empty otherwise.
    const QList<QSharedPointer<MoveMarkerBase>>& GetMarkers() const { return markers_; }

    void SetBounds(const QPointF& from, const QPointF& to, bool transform);
    void SetColor(const QColor& color);
    // Widths below 1 are taken as 1.
    void SetWidth(int width);

    void OnMarkerMoved(MoveMarkerBase* marker, const QPointF& pos) override;
    void OnItemMoved() override;

private:
    void ApplyStyle();
    void UpdateMarkers(const QRectF& rect);
    void UpdateMarkersIfSelected();
    void OnTextSizeChanged();
    QGraphicsItem* MainItem() const;

    double zValue_ = 0.91;
    std::shared_ptr<FigureDescription> description_;
    bool selected_ = false;
    QList<QSharedPointer<MoveMarkerBase>> markers_;
    WidthChanged onWidthChanged_;
    RectChanged onRectChanged_;
    QGraphicsScene* scene_ = nullptr;
    std::shared_ptr<ToolControllerBase> toolController_;
};

}  // namespace dudaruvovivo
