/*
 * Gives the selection, blur and counter figures their shapes from two points. Each controller
 * builds its item's geometry in UpdateGeometry, returns the figure rectangle, and supplies handles
 * through a marker creator with its own size limits. SetStyle maps colour and width onto the item
 * differently for each kind.
 */
#include "dudaruvovivo/ToolControllerArea.h"

#include "dudaruvovivo/FigureGeometry.h"
#include "dudaruvovivo/MarkerCreatorBase.h"

namespace dudaruvovivo {

namespace {
// The smallest distance between linked handles: the diameter of a counter of width 1, and the
// smallest selection.
constexpr double kMinimumMarkerDistance = 10;
// The largest counter: the diameter at width 30.
constexpr double kMaximumCounterDistance = 300;
}  // namespace

QSizeF ToolControllerSelRect::GetSize() { return item_.path().boundingRect().size(); }

QSharedPointer<MarkerCreatorBase> ToolControllerSelRect::CreateMarkerCreator() {
    return QSharedPointer<MarkerCreatorBase>(new MarkerCreatorSelection(kMinimumMarkerDistance));
}

// The selection ignores the width and the transform flag and is drawn as an unstroked rectangle
// path.
QRectF ToolControllerSelRect::UpdateGeometry(const QPointF& from, const QPointF& to, bool, int*) {
    QPainterPath path;
    path.addRect(RectFromPoints(from, to));
    item_.setPath(path);
    return RectFromPoints(from, to);
}

// Colour and width have no effect on the selection.
void ToolControllerSelRect::SetStyle(const QColor&, int) {}

QSizeF ToolControllerBlur::GetSize() { return item_.boundingRect().size(); }

QSharedPointer<MarkerCreatorBase> ToolControllerBlur::CreateMarkerCreator() {
    return QSharedPointer<MarkerCreatorBase>(new MarkerCreateFigure());
}

QRectF ToolControllerBlur::UpdateGeometry(const QPointF& from, const QPointF& to, bool, int*) {
    const QRectF rect = RectFromPoints(from, to).normalized();
    item_.setRect(rect);
    return rect;
}

// Example: width 8 gives a blur radius of 4.
void ToolControllerBlur::SetStyle(const QColor&, int width) { item_.SetBlurRadius(width * 0.5); }

ToolControllerNumber::ToolControllerNumber(const QString& text) : ToolControllerWithItem(text) {}

QSizeF ToolControllerNumber::GetSize() { return item_.boundingRect().size(); }

QSharedPointer<MarkerCreatorBase> ToolControllerNumber::CreateMarkerCreator() {
    return QSharedPointer<MarkerCreatorBase>(new MarkerCreatorNumber(kMinimumMarkerDistance, kMaximumCounterDistance));
}

void ToolControllerNumber::FitToWidth(int width, QRectF* rect) {
    *rect = CounterSquareForWidth(item_.boundingRect(), width);
}

QRectF ToolControllerNumber::UpdateGeometry(const QPointF& from, const QPointF& to, bool, int* width) {
    item_.setRect(RectFromPoints(from, to));
    *width = CounterWidthForRect(item_.rect());
    return item_.boundingRect();
}

void ToolControllerNumber::SetStyle(const QColor& color, int) {
    item_.setVisible(true);
    item_.setBrush(QBrush(color, Qt::SolidPattern));
}

// Example: width 4 gives 20 by 20, which is half of the 40-unit side of a counter of that width.
QSizeF ToolControllerNumber::GetHalfSize(int width) { return QSizeF(5.0 * width, 5.0 * width); }

}  // namespace dudaruvovivo
