/*
 * Pure geometry for the figures: handle positions and the rectangle a handle drag yields, the
 * arrow's outline scaled by width, the mapping of a stored pencil stroke into a new rectangle, and
 * the counter's square and font-size search. It also converts doubles to integer coordinates and
 * sizes. Rectangles are kept as drawn, so widths and heights may be negative. The conversions
 * clamp huge values and turn NaN into 0 instead of overflowing.
 */
#include "dudaruvovivo/FigureGeometry.h"

#include <QLineF>
#include <QPainterPath>
#include <QtMath>

#include <algorithm>
#include <climits>
#include <cmath>

namespace dudaruvovivo {

// Handles go around the rectangle as drawn: 0 top left, 1 left middle, 2 bottom left, 3 bottom
// middle, 4 far corner, 5 right middle, 6 top right, 7 top middle. Any other index gives the top
// left.
QPointF MarkerPosition(const QRectF& rect, int index) {
    const double x = rect.x(), y = rect.y(), w = rect.width(), h = rect.height();
    switch (index) {
        case 1: return QPointF(x, y + h * 0.5);
        case 2: return QPointF(x, y + h);
        case 3: return QPointF(x + w * 0.5, y + h);
        case 4: return QPointF(x + w, y + h);
        case 5: return QPointF(x + w, y + h * 0.5);
        case 6: return QPointF(x + w, y);
        case 7: return QPointF(x + w * 0.5, y);
        default: return QPointF(x, y);
    }
}

// The moved handle sets only the coordinates it controls, and p0 and p4 supply the rest: handle 5
// moved to (200,40) with p0 (10,10) and p4 (100,90) gives (10,10,190,80), a change of width alone.
QRectF RectAfterMarkerMove(int index, const QPointF& pos, const QPointF& p0, const QPointF& p4) {
    switch (index) {
        case 0: return QRectF(pos.x(), pos.y(), p4.x() - pos.x(), p4.y() - pos.y());
        case 1: return QRectF(pos.x(), p0.y(), p4.x() - pos.x(), p4.y() - p0.y());
        case 2: return QRectF(pos.x(), p0.y(), p4.x() - pos.x(), pos.y() - p0.y());
        case 3: return QRectF(p0.x(), p0.y(), p4.x() - p0.x(), pos.y() - p0.y());
        case 4: return QRectF(p0.x(), p0.y(), pos.x() - p0.x(), pos.y() - p0.y());
        case 5: return QRectF(p0.x(), p0.y(), pos.x() - p0.x(), p4.y() - p0.y());
        case 6: return QRectF(p0.x(), pos.y(), pos.x() - p0.x(), p4.y() - pos.y());
        case 7: return QRectF(p0.x(), pos.y(), p4.x() - p0.x(), p4.y() - pos.y());
        default: return QRectF(p0.x(), p0.y(), p4.x() - p0.x(), p4.y() - p0.y());
    }
}

QRectF RectFromPoints(const QPointF& from, const QPointF& to) {
    return QRectF(from.x(), from.y(), to.x() - from.x(), to.y() - from.y());
}

ArrowSizes ArrowSizesForWidth(const ArrowParameters& p, int width) {
    // Each size grows linearly from its base value at minWidth, with t measuring the width's
    // distance from minWidth in units of widthSpan: minWidth 2, span 4 and width 6 give t 1, so
    // each size is its base plus one slope.
    const double t = (width - p.minWidth) / p.widthSpan;
    return ArrowSizes{p.barbLength + p.barbLengthSlope * t, p.headDepth + p.headDepthSlope * t,
                      p.barbInset + p.barbInsetSlope * t, p.tailHalfWidth + p.tailHalfWidthSlope * t};
}

namespace {

// The vector (r sin phi, r cos phi), phi in degrees.
QPointF Offset(double degrees, double r) {
    const double radians = qDegreesToRadians(degrees);
    return QPointF(r * std::sin(radians), r * std::cos(radians));
}

// The end of the line from a to b set to the given length; a line whose ends coincide stays as it is.
QPointF EndAtLength(const QPointF& a, const QPointF& b, double length) {
    QLineF line(a, b);
    line.setLength(length);
    return line.p2();
}

}  // namespace

QPolygonF ArrowPolygon(const ArrowParameters& p, const QPointF& from, const QPointF& to, int width, QPointF* tip) {
    const ArrowSizes s = ArrowSizesForWidth(p, width);
    const QLineF shaft(from, to);
    const double angle = shaft.angle();
    // A shaft shorter than the head is lengthened to the head depth; otherwise the tip is the end
    // point.
    const QPointF t = shaft.length() < s.headDepth ? EndAtLength(from, to, s.headDepth) : to;
    const double length = QLineF(from, t).length();
    // The head's base lies headDepth back from the tip along the shaft.
    const QPointF base = EndAtLength(from, to, length - s.headDepth);
    // Offset at angle - 90 points back along the shaft, so the two barbs sit barbAngle either side
    // of it, mirrored about the shaft.
    const QPointF barb1 = t + Offset(angle - (90 - p.barbAngle), s.barbLength);
    const QPointF barb2 = t + Offset(angle - (90 + p.barbAngle), s.barbLength);
    // The inner points are the barbs pulled barbInset towards the base, forming the notch where
    // the head meets the shaft.
    const QPointF inner1 = EndAtLength(base, barb1, QLineF(base, barb1).length() - s.barbInset);
    const QPointF inner2 = EndAtLength(base, barb2, QLineF(base, barb2).length() - s.barbInset);
    // Offset at the shaft angle is perpendicular to the shaft, so the tail is 2 x tailHalfWidth
    // wide across the start point.
    const QPointF tail1 = from + Offset(angle, s.tailHalfWidth);
    const QPointF tail2 = from + Offset(angle - 180, s.tailHalfWidth);
    // One unit behind the start point; it both opens and closes the polygon.
    const QPointF tailPoint = EndAtLength(t, from, length + 1);
    if (tip) *tip = t;
    return QPolygonF(QVector<QPointF>{tailPoint, tail1, inner1, barb1, t, barb2, inner2, tail2, tailPoint});
}

namespace {

// The stored extent over the requested one, or 0 where the stored stroke has no usable extent on
// that axis: there the stroke is moved without scaling instead of dividing by zero.
double PencilScale(double storedStart, double storedExtent, double requestedExtent) {
    // The extent is taken as (start + extent) - start, which is 0 when the extent vanishes beside
    // a huge start.
    const double stored = (storedStart + storedExtent) - storedStart;
    if (stored == 0 || !std::isfinite(stored)) return 0;
    // A requested extent of 0 gives an infinite scale, which collapses every point onto the start;
    // a NaN requested extent gives NaN, and the stroke is then moved without scaling.
    const double scale = stored / requestedExtent;
    return std::isnan(scale) ? 0 : scale;
}

double MapPencilCoordinate(double start, double p, double storedStart, double scale) {
    // A scale of 2 (stored 100 wide, requested 50) maps a point 40 from the stored left to 20 from
    // start; a negative scale mirrors the stroke.
    return scale == 0 ? start + (p - storedStart) : start + (p - storedStart) / scale;
}

}  // namespace

QPolygonF TransformPencilStroke(const std::vector<QPointF>& points, const QRectF& bounds, const QPointF& from,
                                const QPointF& to, QRectF* rect) {
    const double sx = PencilScale(bounds.x(), bounds.width(), to.x() - from.x());
    const double sy = PencilScale(bounds.y(), bounds.height(), to.y() - from.y());
    QPolygonF mapped;
    mapped.reserve(static_cast<int>(points.size()));
    for (const QPointF& p : points)
        mapped << QPointF(MapPencilCoordinate(from.x(), p.x(), bounds.x(), sx),
                          MapPencilCoordinate(from.y(), p.y(), bounds.y(), sy));
    if (rect) {
        QPainterPath path;
        path.addPolygon(mapped);
        QRectF r = path.boundingRect();
        // On a mirrored axis the rect is flipped to run the drawn way, keeping a negative width or
        // height like the other figures.
        if (sx < 0) r = QRectF(r.x() + r.width(), r.y(), -r.width(), r.height());
        if (sy < 0) r = QRectF(r.x(), r.y() + r.height(), r.width(), -r.height());
        *rect = r;
    }
    return mapped;
}

int CounterWidthForRect(const QRectF& rect) {
    // Takes one tenth of the width, the inverse of the counter's 10 x width square; a negative
    // width gives a negative result, NaN gives 0, and values beyond int are clamped.
    const double width = rect.width() / 10.0;
    if (std::isnan(width)) return 0;
    return static_cast<int>(std::clamp(width, static_cast<double>(INT_MIN), static_cast<double>(INT_MAX)));
}

QRectF CounterSquareForWidth(const QRectF& bounding, int width) {
    // Centred on the normalised rect, so a rect drawn leftwards yields the same square; width 3
    // gives sides of 30.
    const QPointF c = bounding.normalized().center();
    const double h = width * 5.0;
    return QRectF(c.x() - h, c.y() - h, (c.x() + h) - (c.x() - h), (c.y() + h) - (c.y() - h));
}

int FitCounterPixelSize(double width, double limit, const std::optional<CounterFit>& cache,
                        const std::function<double(int)>& diagonal) {
    // If the width has not grown past the cached rect, the search goes down from the cached size;
    // otherwise it goes up from that size, or from 1 with no cache.
    if (cache && !(width > cache->rect.width())) {
        // Shrinking: Qt ignores pixel sizes below 1, so the search must stop there by itself.
        int s = cache->pixelSize;
        while (s > 1 && diagonal(s) > limit) --s;
        return s;
    }
    int s = cache ? std::max(cache->pixelSize, 1) : 1;
    while (s <= limit && s <= kMaxCounterPixelSize && diagonal(s) < limit) ++s;
    return s - 1;
}

QRect CutInside(const QRectF& rect, const QSize& size, QPointF* offset) {
    // qRound's rule (halves upwards) in 64 bits, so that no coordinate overflows an int.
    const auto round = [](double v) -> qint64 {
        if (!std::isfinite(v)) return 0;
        return static_cast<qint64>(std::floor(std::clamp(v, -1e15, 1e15) + 0.5));
    };
    // Right and bottom are the rounded left plus the rounded size, not the rounded far edge: x 0.5
    // with width 10.4 gives left 1 and right 11.
    const qint64 left = round(rect.x()), top = round(rect.y());
    const qint64 right = left + round(rect.width()), bottom = top + round(rect.height());
    const qint64 visibleLeft = std::max<qint64>(left, 0), visibleTop = std::max<qint64>(top, 0);
    const qint64 visibleRight = std::min<qint64>(right, size.width());
    const qint64 visibleBottom = std::min<qint64>(bottom, size.height());
    // The offset is how far the visible part starts inside the rect, so left -5 gives offset x 5;
    // it is set even when the result is empty.
    if (offset) *offset = QPointF(visibleLeft - left, visibleTop - top);
    // A rect with nothing inside the image gives an empty QRect.
    if (visibleRight <= visibleLeft || visibleBottom <= visibleTop) return QRect();
    return QRect(static_cast<int>(visibleLeft), static_cast<int>(visibleTop), static_cast<int>(visibleRight - visibleLeft),
                 static_cast<int>(visibleBottom - visibleTop));
}

int RoundToWidget(double value) {
    // Clamped to plus or minus 2^28 so that qRound stays within int; NaN gives 0.
    const double limit = 1 << 28;
    if (std::isnan(value)) return 0;
    return qRound(std::clamp(value, -limit, limit));
}

double BlurZValue(double radius) {
    const double referenceWidth = 15.0;
    const double baseZValue = 0.92f;  // single precision on purpose: the value blur items have always stacked at
    // Blur items stack higher as the radius grows: radius 15 adds 0.1 to the base.
    return radius / (10 * referenceWidth) + baseZValue;
}

int TextFontSize(int width) {
    // Computed as 8 plus 2 per unit of width in 64 bits, then clamped into int: width 5 gives 18.
    const long long size = 8 + 2LL * width;
    return static_cast<int>(std::clamp<long long>(size, INT_MIN, INT_MAX));
}

}  // namespace dudaruvovivo
