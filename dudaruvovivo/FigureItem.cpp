/*
 * Paints the figure items and keeps the images they show. The selection frame and the blurred area
 * draw only the part of their image that lies under their rectangle. The selection keeps that part
 * cached for as long as its painted rectangle stays the same. The blur item blurs its source again
 * with a Qt blur effect whenever the source or the radius changes, and it sets its own stacking
 * order from the radius. The counter fits the pixel size of its number to its circle once for each
 * rectangle, starting from the previous fit, and then centres the text.
 */
#include "dudaruvovivo/FigureItem.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGraphicsBlurEffect>
#include <QStyleOptionGraphicsItem>
#include <QTextOption>

#include <cmath>

#include "common/CloudUtils.h"
#include "common/ScopeGuard.h"
#include "common/dudaruvovivo/DudaruvovivoUtils.h"

namespace dudaruvovivo {

FigureItemBase::~FigureItemBase() = default;

void FigureItemBase::SetSelected(bool) {}

// The guard restores the painter when this function returns, so each save here is paired with a
// restore.
void PaintAntialiased(QPainter* painter, const std::function<void()>& paint) {
    painter->save();
    ScopeGuard restore([painter] { painter->restore(); });
    painter->setRenderHint(QPainter::Antialiasing, true);
    paint();
}

QRectF FigureItemPath::GetRect() const { return path().boundingRect(); }

bool FigureItemPath::contains(const QPointF& point) const { return path().contains(point); }

void FigureItemSelection::SetImage(const QImage& image) { source_ = image; }

void FigureItemSelection::paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) {
    const QRect r = option->rect;
    // With no screenshot or an empty exposed rectangle, the plain path outline is painted instead.
    if (source_.isNull() || r.isNull()) {
        QGraphicsPathItem::paint(painter, option, widget);
        return;
    }
    const QRectF target(r);
    // The copy is redone only when the painted rectangle changes; repeated paints of the same
    // frame reuse it.
    if (!cache_ || cache_->rect != target) {
        // Only the part of the frame that lies on the screenshot is copied; the rest would be empty.
        const double ratio = source_.devicePixelRatio();
        // The source spans its pixel size divided by its device pixel ratio; for example, a
        // 3840-pixel-wide image at ratio 2 spans 1920 units, the same units as target.
        const QRectF logical(0, 0, source_.width() / ratio, source_.height() / ratio);
        const QRectF covered = target.intersected(logical);
        // Example: a target at (-20, 10), 100 wide, gives covered starting at (0, 10) and an
        // offset of (20, 0), so the copy is drawn 20 units inside the frame's left edge.
        cache_ = RenderCache{covered.isEmpty() ? QImage() : CopyImageRect(source_, covered), target,
                             covered.topLeft() - target.topLeft()};
    }
    if (!cache_->image.isNull()) painter->drawImage(QPointF(r.topLeft()) + cache_->offset, cache_->image);
}

void FigureItemBlur::SetImages(const QImage& source, const QImage& blurred) {
    source_ = source;
    // The first pair takes the pre-blurred image as it is; any later call blurs the new source at
    // the current radius.
    if (blurred_.isNull() && !blurred.isNull()) {
        blurred_ = blurred;
        return;
    }
    Blur();
}

void FigureItemBlur::SetBlurRadius(double radius) {
    // Nearly equal radii count as unchanged, so no new blur is made.
    if (qFuzzyCompare(radius, radius_)) return;
    radius_ = radius;
    Blur();
}

void FigureItemBlur::Blur() {
    if (source_.isNull()) {
        // Nothing to blur; the effect would stay ours to free, so none is made.
        blurred_ = QImage();
    } else {
        auto* effect = new QGraphicsBlurEffect();
        effect->setBlurRadius(radius_);
        blurred_ = ApplyEffectToImage(source_, effect, 0);
    }
    // The stacking value grows with the radius, so a stronger blur sits above a weaker one.
    setZValue(BlurZValue(radius_));
    update();
}

QRectF FigureItemBlur::GetRect() const { return boundingRect(); }

void FigureItemBlur::SetSelected(bool selected) {
    selected_ = selected;
    update();
}

// The outline that paint() draws when the item is selected lies on this rectangle, one unit
// outside the item's own.
QRectF FigureItemBlur::boundingRect() const { return QGraphicsRectItem::boundingRect().adjusted(-1, -1, 1, 1); }

void FigureItemBlur::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
    painter->save();
    ScopeGuard restore([painter] { painter->restore(); });
    const QRectF b = boundingRect();
    QPointF offset;
    // The trims take one unit off the width and height before the cut; for example, a bounding
    // rectangle 102 wide cuts at most 101 pixels of the blurred image.
    const QRect cut = CutInside(QRectF(b.x(), b.y(), b.width() - widthTrim_, b.height() - heightTrim_),
                                blurred_.size(), &offset);
    if (!cut.isEmpty()) painter->drawImage(b.topLeft() + offset, blurred_.copy(cut));
    if (selected_) {
        painter->setPen(Qt::black);
        painter->setBrush(Qt::NoBrush);
        painter->drawRect(b);
    }
}

FigureItemText::FigureItemText(std::function<QSizeF()> sizeFunction) : sizeFunction_(std::move(sizeFunction)) {}

QRectF FigureItemText::GetRect() const { return boundingRect(); }

FigureItemNumber::FigureItemNumber(const QString& text) : text_(text) { setPen(Qt::NoPen); }

QRectF FigureItemNumber::GetRect() const { return boundingRect(); }

void FigureItemNumber::paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) {
    PaintAntialiased(painter, [&] {
        QGraphicsEllipseItem::paint(painter, option, widget);
        painter->setPen(textColor_);
        painter->setBrush(QBrush(textColor_, Qt::SolidPattern));
        const QRectF r = boundingRect();
        int size = 0;
        // The stored size is reused only while the rectangle is exactly the same; otherwise the
        // old fit serves as the search's starting point.
        if (fit_ && fit_->rect == r) {
            size = fit_->pixelSize;
        } else {
            QFont measuring("Ubuntu", 10);
            // Measuring changes the painter's font, which is replaced before drawing and restored
            // by PaintAntialiased.
            const auto diagonal = [&](int s) {
                measuring.setPixelSize(s);
                painter->setFont(measuring);
                const QRectF b = painter->boundingRect(QRectF(), text_, QTextOption());
                return std::hypot(b.width(), b.height());
            };
            // For example, a circle 40 wide is fitted against a limit of 37.
            size = FitCounterPixelSize(r.width(), r.width() - innerMargin_, fit_, diagonal);
            fit_ = CounterFit{r, size};
        }
        // No legible size fits: Qt would ignore the size and draw at the default one, over the edge.
        if (size < 1) return;
        // The fitted size is drawn in the application font, not in the font it was measured with.
        QFont font = QApplication::font();
        font.setPixelSize(size);
        painter->setFont(font);
        const QRectF t = painter->boundingRect(QRectF(), Qt::AlignCenter, text_);
        const int descent = QFontMetrics(font).descent();
        const double x = r.x() + (r.width() - t.width()) / 2;
        // The baseline is the bottom of the vertically centred text box less the descent; for
        // example, y 0, height 40, text height 20 and descent 4 give 40 - 10 - 4 = 26.
        const double y = r.y() + r.height() - (r.height() - t.height()) / 2 - descent;
        painter->drawText(QPointF(x, y), text_);
    });
}

}  // namespace dudaruvovivo
