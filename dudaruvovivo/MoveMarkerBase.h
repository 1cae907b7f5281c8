#pragma once

#include <QCursor>
#include <QGraphicsDropShadowEffect>
#include <QGraphicsEllipseItem>
#include <QGraphicsRectItem>
#include <QPointF>

#include <functional>
#include <memory>

#include "dudaruvovivo/FigureItem.h"
#include "dudaruvovivo/ToolControllerBase.h"

namespace dudaruvovivo {

// Along which line a handle moves.
enum MarkerDirection : int {
    Horizontal = 0,    // middles of the left and right edges: x only
    Vertical = 1,      // middles of the top and bottom edges: y only
    DiagonalMain = 2,  // top-left and bottom-right corners
    DiagonalAnti = 3,  // bottom-left and top-right corners
};

// Where a corner handle goes when asked for `requested` from `current`.
using PositionFunction = std::function<QPointF(MarkerDirection, const QPointF& requested, const QPointF& current)>;
// The corner follows the pointer.
QPointF FreeCornerPosition(MarkerDirection direction, const QPointF& requested, const QPointF& current);
// The corner slides along its 45-degree diagonal.
QPointF DiagonalCornerPosition(MarkerDirection direction, const QPointF& requested, const QPointF& current);

// One drag handle of a selected figure. The editor asks FilterPosition before it moves the handle's
// item and reports the move with NotifyMoved.
class MoveMarkerBase {
public:
    explicit MoveMarkerBase(MarkerDirection direction) : direction_(direction) {}
    virtual ~MoveMarkerBase();
    virtual QCursor GetCursor() const = 0;
    // Replaces *pos by the place the handle may go to and answers true, or answers false (and
    // leaves *pos) when the handle may not move now.
    virtual bool FilterPosition(QPointF* pos) = 0;
    virtual void NotifyMoved(const QPointF& pos) = 0;
    virtual QGraphicsItem* GetGraphicsItem() = 0;

    // A locked handle refuses every move; handles are born locked and unlocked once their figure
    // has placed them.
    bool IsLocked() const { return locked_; }
    void SetLocked(bool locked) { locked_ = locked; }
    MarkerDirection GetDirection() const { return direction_; }

private:
    bool locked_ = true;
    MarkerDirection direction_;
};

// Fills a handle slot that has no handle: draws nothing, takes no space, never moves.
class MoveMarkerFake : public MoveMarkerBase {
public:
    class GraphicsItemFake : public QGraphicsItem {
    public:
        GraphicsItemFake() { setFlag(QGraphicsItem::ItemHasNoContents); }
        QRectF boundingRect() const override { return QRectF(0, 0, 0, 0); }
        void paint(QPainter*, const QStyleOptionGraphicsItem*, QWidget*) override {}
    };

    MoveMarkerFake() : MoveMarkerBase(Horizontal) {}
    QCursor GetCursor() const override { return Qt::ArrowCursor; }
    bool FilterPosition(QPointF*) override { return false; }
    void NotifyMoved(const QPointF&) override {}
    QGraphicsItem* GetGraphicsItem() override { return &item_; }

private:
    GraphicsItemFake item_;
};

// The circular look of the handles of every figure but the selection frame.
class GraphicsFigureMarker : public QGraphicsEllipseItem {
public:
    GraphicsFigureMarker();

private:
    QColor outlineColor_{"#168de2"};
    int outlineWidth_ = 2;
    double diameter_ = 9.0;
    QColor fillColor_ = Qt::white;
    int shadowAlpha_ = 51;
    int shadowOffsetX_ = 0;
    int shadowOffsetY_ = 1;
    // Installed on the item, which owns it from then on.
    QGraphicsDropShadowEffect* shadow_ = nullptr;
};

// The square look of the selection frame's handles.
class GraphicsSelectionMarker : public QGraphicsRectItem {
public:
    GraphicsSelectionMarker();

private:
    QColor color_{0, 0, 0, 125};
    double size_ = 8.0;
};

// Handles lie above the figure items (0.91), except a strongly blurred area.
constexpr double kMarkerZValue = 0.999999;

// A handle with a look T (GraphicsFigureMarker or GraphicsSelectionMarker).
template <class T>
class MoveMarkerGraphic : public T, public MoveMarkerBase {
public:
    MoveMarkerGraphic(MarkerDirection direction, FigureCallback* owner, PositionFunction position)
        : MoveMarkerBase(direction), owner_(owner), position_(std::move(position)) {
        T::setZValue(zValue_);
    }

    QCursor GetCursor() const override {
        if (!active_) return Qt::ArrowCursor;
        switch (GetDirection()) {
            case Vertical: return Qt::SizeVerCursor;
            case Horizontal: return Qt::SizeHorCursor;
            case DiagonalMain:
            case DiagonalAnti: {
                if (!opposite_) return Qt::SizeAllCursor;
                // Follow where the corner is relative to its opposite, not its direction: a figure
                // turned over shows the other diagonal.
                const QPointF here = T::pos();
                const QPointF there = opposite_->pos();
                const bool right = here.x() > there.x();
                const bool up = here.y() <= there.y();
                return right == up ? Qt::SizeBDiagCursor : Qt::SizeFDiagCursor;
            }
        }
        return Qt::ArrowCursor;
    }

    bool FilterPosition(QPointF* pos) override {
        if (IsLocked() || !active_) return false;
        const QPointF current = T::pos();
        QPointF candidate = current;
        switch (GetDirection()) {
            case Horizontal: candidate = QPointF(pos->x(), current.y()); break;
            case Vertical: candidate = QPointF(current.x(), pos->y()); break;
            case DiagonalMain:
            case DiagonalAnti: candidate = position_(GetDirection(), *pos, current); break;
        }
        if (!CheckMove(candidate)) return false;
        *pos = candidate;
        return true;
    }

    void NotifyMoved(const QPointF& pos) override {
        if (owner_) owner_->OnMarkerMoved(this, pos);
    }

    QGraphicsItem* GetGraphicsItem() override { return this; }

    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override {
        PaintAntialiased(painter, [&] { T::paint(painter, option, widget); });
    }

    // Whether the handle may go to the candidate its direction allows; linked handles refuse some.
    virtual bool CheckMove(const QPointF& candidate) {
        (void)candidate;
        return true;
    }

    void SetOpposite(T* opposite) { opposite_ = opposite; }
    T* GetOpposite() const { return opposite_; }
    // An inactive handle is drawn but shows the arrow cursor and never moves.
    void SetActive(bool active) { active_ = active; }
    bool IsActive() const { return active_; }

private:
    FigureCallback* owner_;
    double zValue_ = kMarkerZValue;
    T* opposite_ = nullptr;
    PositionFunction position_;
    bool active_ = true;
};

// A circular handle whose corners follow the pointer freely.
class FigureMoveMarker : public MoveMarkerGraphic<GraphicsFigureMarker> {
public:
    FigureMoveMarker(MarkerDirection direction, FigureCallback* owner)
        : MoveMarkerGraphic(direction, owner, FreeCornerPosition) {}
};

}  // namespace dudaruvovivo
