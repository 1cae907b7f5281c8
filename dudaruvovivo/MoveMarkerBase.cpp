/*
 * Decides where a corner handle lands and how the two kinds of handle look. Both position rules
 * take the handle's direction, the requested point and the current point, and they log an error
 * and give the origin for a direction that is not diagonal. The constructors centre each handle on
 * its own origin and set its fill and outline; figure handles also get a drop shadow.
 */
#include "dudaruvovivo/MoveMarkerBase.h"

#include <QBrush>
#include <QPen>

#include <algorithm>
#include <cmath>

#include "common/Logger.h"

namespace dudaruvovivo {

QPointF FreeCornerPosition(MarkerDirection direction, const QPointF& requested, const QPointF&) {
    if (direction == DiagonalMain || direction == DiagonalAnti) return requested;
    LOG_ERROR << "Invalid direction.";
    return QPointF(0, 0);
}

// Example: from (10, 10), a request for (15, 13) moves by the smaller step, 3, along the main
// diagonal to (13, 13); on the anti-diagonal, a request for (6, 15) gives (6, 14).
QPointF DiagonalCornerPosition(MarkerDirection direction, const QPointF& requested, const QPointF& current) {
    const double dx = requested.x() - current.x();
    const double dy = requested.y() - current.y();
    if (direction == DiagonalMain) {
        const double m = std::min(dx, dy);
        return QPointF(current.x() + m, current.y() + m);
    }
    if (direction == DiagonalAnti) {
        double m = std::min(std::abs(dx), std::abs(dy));
        if (dx < 0) m = -m;
        return QPointF(current.x() + m, current.y() - m);
    }
    LOG_ERROR << "Invalid direction.";
    return QPointF(0, 0);
}

MoveMarkerBase::~MoveMarkerBase() = default;

GraphicsFigureMarker::GraphicsFigureMarker() : shadow_(new QGraphicsDropShadowEffect()) {
    // The rectangle is centred on the item's origin, so the handle's position is its centre.
    setRect(-diameter_ / 2, -diameter_ / 2, diameter_, diameter_);
    setBrush(QBrush(fillColor_, Qt::SolidPattern));
    setPen(QPen(outlineColor_, outlineWidth_));
    QColor shadowColor = shadow_->color();
    shadowColor.setAlpha(shadowAlpha_);
    shadow_->setColor(shadowColor);
    shadow_->setOffset(QPointF(shadowOffsetX_, shadowOffsetY_));
    setGraphicsEffect(shadow_);
}

GraphicsSelectionMarker::GraphicsSelectionMarker() {
    setRect(-size_ / 2, -size_ / 2, size_, size_);
    setBrush(QBrush(color_, Qt::SolidPattern));
    setPen(Qt::NoPen);
}

}  // namespace dudaruvovivo
