#pragma once

#include <QPointF>
#include <QRectF>
#include <QSharedPointer>
#include <QSizeF>

#include <utility>

class QColor;
class QGraphicsItem;

namespace dudaruvovivo {

class FigureItemBase;
class MarkerCreatorBase;
class MoveMarkerBase;

// What a figure's handles report to the figure they belong to.
class FigureCallback {
public:
    // One of the figure's handles was dragged to pos (scene coordinates).
    virtual void OnMarkerMoved(MoveMarkerBase* marker, const QPointF& pos) = 0;
    // The figure's graphics item was moved.
    virtual void OnItemMoved() = 0;
    virtual bool IsSelected() const = 0;
    virtual ~FigureCallback();
};

// The shape layer of a figure: owns exactly one graphics item (also a FigureItemBase) and turns two
// points and a width into a shape. Every figure kind has its own controller; nothing outside the
// description's factory switches on a kind.
class ToolControllerBase {
public:
    virtual ~ToolControllerBase();

    // Begins in-place editing; only a text figure does anything.
    virtual void StartEditing();
    // Ends in-place editing as a focus change would; nothing when no editing is open.
    virtual void FinishEditing();
    // True when the figure has no content and may be dropped; only a text figure can be empty.
    virtual bool IsEmpty();
    // The figure's item as the scene sees it.
    virtual QGraphicsItem* GetGraphicsItem() = 0;
    // The same item as a FigureItemBase.
    virtual FigureItemBase* GetFigureItem() = 0;
    // The size of the figure as its item shows it.
    virtual QSizeF GetSize() = 0;
    // A new factory of this kind's eight handles.
    virtual QSharedPointer<MarkerCreatorBase> CreateMarkerCreator() = 0;
    // Adjusts the figure rectangle to a new width; only the counter does.
    virtual void FitToWidth(int width, QRectF* rect);
    // Rebuilds the shape for the two points. transform is false while the figure is being drawn
    // (from = press point, to = pointer) and true when an existing figure is moved or resized (the
    // corners of the new rectangle). The controller may change *width (the counter's width follows
    // its diameter). The result becomes the figure rectangle.
    virtual QRectF UpdateGeometry(const QPointF& from, const QPointF& to, bool transform, int* width) = 0;
    // Applies colour and width to the item.
    virtual void SetStyle(const QColor& color, int width) = 0;
};

// A controller family with its item: the item is a member, built with the controller and gone
// with it; GetGraphicsItem answers its concrete type.
template <class Item>
class ToolControllerWithItem : public ToolControllerBase {
public:
    template <class... Args>
    explicit ToolControllerWithItem(Args&&... args) : item_(std::forward<Args>(args)...) {}
    Item* GetGraphicsItem() override { return &item_; }
    FigureItemBase* GetFigureItem() override { return &item_; }

protected:
    Item item_;
};

}  // namespace dudaruvovivo
