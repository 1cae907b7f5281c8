#pragma once

#include <QList>
#include <QSharedPointer>

#include "dudaruvovivo/MoveMarkerBase.h"

namespace dudaruvovivo {

// Whether a linked handle may move along one axis from `from` to `to` while its partner stands at
// `partner`. A negative minimum or maximum means no such limit. The handle must stay on its side of
// the partner; a distance at or below the minimum may only grow, one above the maximum only shrink.
bool LinkAllowsMove(double partner, double from, double to, double minimum, double maximum);

// One partner per axis, with the distance limits to it.
template <class T>
struct MarkerLink {
    T* partner = nullptr;
    double minimum = -1;
    double maximum = -1;
};

// A handle whose moves are refused as a whole when they break the distance limits to its partners.
template <class T>
class CrossMoveMarker : public MoveMarkerGraphic<T> {
public:
    using MoveMarkerGraphic<T>::MoveMarkerGraphic;

    void SetVerticalLink(const MarkerLink<T>& link) { vertical_ = link; }
    void SetHorizontalLink(const MarkerLink<T>& link) { horizontal_ = link; }
    const MarkerLink<T>& GetVerticalLink() const { return vertical_; }
    const MarkerLink<T>& GetHorizontalLink() const { return horizontal_; }

    bool CheckMove(const QPointF& candidate) override {
        const QPointF current = T::pos();
        if (horizontal_.partner &&
            !LinkAllowsMove(horizontal_.partner->pos().x(), current.x(), candidate.x(), horizontal_.minimum,
                            horizontal_.maximum))
            return false;
        return !vertical_.partner || LinkAllowsMove(vertical_.partner->pos().y(), current.y(), candidate.y(),
                                                    vertical_.minimum, vertical_.maximum);
    }

private:
    MarkerLink<T> vertical_;
    MarkerLink<T> horizontal_;
};

// The counter's corners: they slide along their diagonals, so the circle's box stays square.
class FigureCrossMarker : public CrossMoveMarker<GraphicsFigureMarker> {
public:
    FigureCrossMarker(MarkerDirection direction, FigureCallback* owner)
        : CrossMoveMarker(direction, owner, DiagonalCornerPosition) {}
};

// The selection frame's square handles.
class SelectionCrossMarker : public CrossMoveMarker<GraphicsSelectionMarker> {
public:
    SelectionCrossMarker(MarkerDirection direction, FigureCallback* owner)
        : CrossMoveMarker(direction, owner, FreeCornerPosition) {}
};

using MarkerList = QList<QSharedPointer<MoveMarkerBase>>;

// Builds a figure's eight handles in handle order, each locked until the figure has placed it.
class MarkerCreatorBase {
public:
    // rect is the figure item's rectangle; placement is the figure's, so no factory uses it.
    virtual MarkerList CreateMarkers(FigureCallback* owner, const QRectF& rect) = 0;
    virtual ~MarkerCreatorBase();
};

// Eight freely movable handles: shapes, pencil strokes, blurred areas.
class MarkerCreateFigure : public MarkerCreatorBase {
public:
    MarkerList CreateMarkers(FigureCallback* owner, const QRectF& rect) override;
};

// Eight handles that only mark a selected text: drawn, arrow cursor, never moving.
class MarkerCreatorText : public MarkerCreatorBase {
public:
    MarkerList CreateMarkers(FigureCallback* owner, const QRectF& rect) override;
};

// The counter's four diagonal corners, linked so the circle stays between the two distances;
// placeholders at the edge middles.
class MarkerCreatorNumber : public MarkerCreatorBase {
public:
    MarkerCreatorNumber(double minimum, double maximum) : minimum_(minimum), maximum_(maximum) {}
    MarkerList CreateMarkers(FigureCallback* owner, const QRectF& rect) override;

private:
    double minimum_;
    double maximum_;
};

// The selection frame's eight handles, linked so the frame never gets narrower than the minimum
// nor turns over.
class MarkerCreatorSelection : public MarkerCreatorBase {
public:
    explicit MarkerCreatorSelection(double minimum) : minimum_(minimum) {}
    MarkerList CreateMarkers(FigureCallback* owner, const QRectF& rect) override;

private:
    double minimum_;
};

}  // namespace dudaruvovivo
