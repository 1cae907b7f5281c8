#pragma once

#include <QPointF>
#include <QPolygonF>
#include <QRect>
#include <QRectF>
#include <QSize>

#include <functional>
#include <optional>
#include <vector>

// The figures' geometry as plain functions, so that it can be checked without a scene.
namespace dudaruvovivo {

// The number of handles every figure has while selected.
constexpr int kMarkerCount = 8;

// Where handle index (0..7) sits on a figure rectangle (x, y, w, h), whatever the signs of w and h:
// 0 top-left (x, y), 1 left middle, 2 bottom-left, 3 bottom middle, 4 bottom-right, 5 right middle,
// 6 top-right, 7 top middle. Any other index gives (x, y).
QPointF MarkerPosition(const QRectF& rect, int index);

// The figure rectangle after handle index was dragged to pos, with p0 and p4 the current places of
// the top-left and bottom-right handles. Not normalised: dragging past the opposite side turns the
// figure over. Any other index gives the rectangle from p0 to p4.
QRectF RectAfterMarkerMove(int index, const QPointF& pos, const QPointF& p0, const QPointF& p4);

// r(from, to): the rectangle from `from` to `to`, not normalised.
QRectF RectFromPoints(const QPointF& from, const QPointF& to);

// The arrow's proportions. Each size grows linearly with the pen width, from its value at width 1
// to its value at width 30; other widths extrapolate the same lines.
struct ArrowParameters {
    double minWidth = 1.0;
    double widthSpan = 29.0;
    double barbLength = 28.6;
    double barbLengthSlope = 75.9 - 28.6;  // the double result, not 47.3
    double headDepth = 18.0;
    double headDepthSlope = 31.0;
    double barbInset = 12.0;
    double barbInsetSlope = 8.0;
    double tailHalfWidth = 1.0;
    double tailHalfWidthSlope = 2.0;
    double barbAngle = 18.4;  // degrees between the shaft and each barb
};

struct ArrowSizes {
    double barbLength;
    double headDepth;
    double barbInset;
    double tailHalfWidth;
};

ArrowSizes ArrowSizesForWidth(const ArrowParameters& parameters, int width);

// The arrow from `from` towards `to` as a closed polygon of nine points (tail point, tail corner,
// inner point, barb, tip, barb, inner point, tail corner, tail point). An arrow shorter than its head
// is lengthened to the head's depth; *tip receives the tip.
QPolygonF ArrowPolygon(const ArrowParameters& parameters, const QPointF& from, const QPointF& to, int width,
                       QPointF* tip);

// A stored pencil stroke mapped from the rectangle it was measured in (bounds) into the rectangle
// from `from` to `to`, point by point in order. An axis on which the stored stroke has no extent (a
// straight or a two-point stroke) is moved but not scaled. *rect receives the bounding rectangle of
// the mapped points, turned to carry the drag's direction (negative w or h for a drag leftwards or
// upwards).
QPolygonF TransformPencilStroke(const std::vector<QPointF>& points, const QRectF& bounds, const QPointF& from,
                                const QPointF& to, QRectF* rect);

// The counter's width for a circle of this rectangle: its width / 10, truncated towards zero.
int CounterWidthForRect(const QRectF& rect);
// The square of side 10 x width around the centre of bounding (normalised first).
QRectF CounterSquareForWidth(const QRectF& bounding, int width);

// The largest pixel size at which the counter's text still fits a circle, fitted against limit
// (the circle's width less the inner margin). diagonal(s) measures the text's diagonal at pixel size
// s. With no cache the search climbs from 1 and answers the last size whose diagonal stays below the
// limit (0 when none does). With a cache it resumes from the cached size: upwards when the circle
// grew, downwards otherwise, where it stops at 1. Upwards it never passes the limit itself, since
// a text at pixel size s is at least s high.
struct CounterFit {
    QRectF rect;
    int pixelSize = 0;
};
// The largest pixel size the fit tries. Through its handles a counter is at most 300 across, which
// fits digits of about a hundred pixels; the bound only keeps a larger circle from a long search.
constexpr int kMaxCounterPixelSize = 1000;
int FitCounterPixelSize(double width, double limit, const std::optional<CounterFit>& cache,
                        const std::function<double(int)>& diagonal);

// The part of an image of this size that the rectangle (x, y, width, height, each rounded as qRound
// does) covers; *offset receives where that part starts within the rectangle. Empty when they do not
// meet. Cutting only the covered part gives the pixels a cut of the whole rectangle would, without
// allocating the uncovered rest.
QRect CutInside(const QRectF& rect, const QSize& size, QPointF* offset);

// qRound for a coordinate of a widget: far beyond any screen it stops instead of overflowing.
int RoundToWidget(double value);

// The blur item's stacking value for a blur radius: radius / (10 x reference width) + base value.
double BlurZValue(double radius);

// The font size of a text figure of this width.
int TextFontSize(int width);

}  // namespace dudaruvovivo
