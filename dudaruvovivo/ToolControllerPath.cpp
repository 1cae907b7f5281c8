/*
 * Builds path-shaped figures: line, ellipse, rectangle, arrow and pencil stroke. Most kinds build
 * an outline path and pass it to SetStrokePath, which turns it into the stroke's filled outline at
 * the figure width. The arrow instead sets its own filled polygon. SetStyle fills the resulting
 * shape with the colour.
 */
#include "dudaruvovivo/ToolControllerPath.h"

#include <QPainterPathStroker>
#include <QPen>

#include "dudaruvovivo/MarkerCreatorBase.h"

namespace dudaruvovivo {

QSizeF ToolControllerPath::GetSize() { return item_.path().boundingRect().size(); }

QSharedPointer<MarkerCreatorBase> ToolControllerPath::CreateMarkerCreator() {
    return QSharedPointer<MarkerCreatorBase>(new MarkerCreateFigure());
}

void ToolControllerPath::SetStyle(const QColor& color, int) {
    const QBrush brush(color, Qt::SolidPattern);
    item_.setBrush(brush);
    // The cosmetic edge stays one screen pixel wide at any zoom.
    QPen pen(brush, 1.0, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin);
    pen.setCosmetic(true);
    item_.setPen(pen);
}

void ToolControllerPath::SetStrokePath(const QPainterPath& path, int width) {
    QPainterPathStroker stroker;
    stroker.setWidth(width);
    stroker.setCapStyle(Qt::RoundCap);
    // The item fills the stroke outline rather than stroking the path, so a width of 6 gives a
    // filled band 6 units wide.
    item_.setPath(stroker.createStroke(path));
}

QRectF ToolControllerLine::UpdateGeometry(const QPointF& from, const QPointF& to, bool, int* width) {
    QPainterPath path;
    path.addPolygon(QPolygonF(QVector<QPointF>{from, to}));
    SetStrokePath(path, *width);
    return RectFromPoints(from, to);
}

QRectF ToolControllerEllipse::UpdateGeometry(const QPointF& from, const QPointF& to, bool, int* width) {
    QPainterPath path;
    path.addEllipse(RectFromPoints(from, to));
    SetStrokePath(path, *width);
    return RectFromPoints(from, to);
}

QRectF ToolControllerRect::UpdateGeometry(const QPointF& from, const QPointF& to, bool, int* width) {
    QPainterPath path;
    path.addRect(RectFromPoints(from, to));
    SetStrokePath(path, *width);
    return RectFromPoints(from, to);
}

QRectF ToolControllerArrow::UpdateGeometry(const QPointF& from, const QPointF& to, bool, int* width) {
    QPointF tip;
    QPainterPath path;
    // The arrow skips the stroker, and its rectangle ends at the tip ArrowPolygon reports, not at
    // `to`.
    path.addPolygon(ArrowPolygon(parameters_, from, to, *width, &tip));
    GetGraphicsItem()->setPath(path);
    return RectFromPoints(from, tip);
}

ToolControllerPencil::ToolControllerPencil(std::vector<QPointF> points, const QRectF& bounds)
    : drawing_(points.empty()), bounds_(bounds), points_(std::move(points)) {}

QRectF ToolControllerPencil::UpdateGeometry(const QPointF& from, const QPointF& to, bool transform, int* width) {
    QPainterPath path;
    QRectF result;
    // drawing_ is set only when the controller is built with no points; moves, resizes and stored
    // strokes map points_ from bounds_ into the new rectangle.
    if (transform || !drawing_) {
        path.addPolygon(TransformPencilStroke(points_, bounds_, from, to, &result));
    } else {
        // One point per mouse move; the press point only starts the stroke.
        if (points_.empty()) points_.push_back(from);
        points_.push_back(to);
        path.addPolygon(QPolygonF(QVector<QPointF>(points_.begin(), points_.end())));
        // Example: a first call from (0, 0) to (3, 4) stores both points and gives a bounds_ of 3
        // by 4 at the origin.
        bounds_ = path.boundingRect();
        result = bounds_;
    }
    SetStrokePath(path, *width);
    return result;
}

}  // namespace dudaruvovivo
