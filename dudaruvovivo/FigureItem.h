#pragma once

#include <QGraphicsEllipseItem>
#include <QGraphicsPathItem>
#include <QGraphicsRectItem>
#include <QGraphicsSimpleTextItem>
#include <QImage>
#include <QPainter>

#include <functional>
#include <optional>

#include "dudaruvovivo/FigureGeometry.h"

namespace dudaruvovivo {

class FigureCallback;

// What every figure item offers the figure that shows it.
class FigureItemBase {
public:
    virtual ~FigureItemBase();
    // The figure's rectangle as the item shows it.
    virtual QRectF GetRect() const = 0;
    virtual QGraphicsItem* GetGraphicsItem() = 0;
    // Whether the figure is being drawn right now; only the blur item shows it.
    virtual void SetSelected(bool selected);

    void SetCallback(FigureCallback* callback) { callback_ = callback; }
    FigureCallback* GetCallback() const { return callback_; }
    // The figure clears the lock while it sets the item up and restores it afterwards.
    bool IsLocked() const { return locked_; }
    void SetLocked(bool locked) { locked_ = locked; }

private:
    bool locked_ = false;
    FigureCallback* callback_ = nullptr;
};

// Saves the painter, turns antialiasing on, lets paint() draw and restores the painter.
void PaintAntialiased(QPainter* painter, const std::function<void()>& paint);

// A Qt item that is also a figure item: no parent, the move cursor, antialiased painting.
template <class QtItem>
class FigureItem : public QtItem, public FigureItemBase {
public:
    FigureItem() : QtItem(nullptr) { QtItem::setCursor(Qt::SizeAllCursor); }
    QGraphicsItem* GetGraphicsItem() override { return this; }
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override {
        PaintAntialiased(painter, [&] { QtItem::paint(painter, option, widget); });
    }
};

// The outline path of a line, arrow, rectangle, ellipse or pencil stroke.
class FigureItemPath : public FigureItem<QGraphicsPathItem> {
public:
    QRectF GetRect() const override;
    // Hits count on the path's filled area only, not on the rest of the bounding rectangle.
    bool contains(const QPointF& point) const override;
};

// The selection frame: shows the screenshot as captured inside it.
class FigureItemSelection : public FigureItemPath {
public:
    void SetImage(const QImage& image);
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

    // The piece of the source last cut for painting (null before the first paint of an image).
    QImage GetCachedImage() const { return cache_ ? cache_->image : QImage(); }

private:
    struct RenderCache {
        QImage image;
        QRectF rect;
        QPointF offset;  // where the copied part starts within rect
    };
    std::optional<RenderCache> cache_;
    QImage source_;
};

// A blurred area: the blurred screenshot inside its rectangle.
class FigureItemBlur : public FigureItem<QGraphicsRectItem> {
public:
    // Takes the source; a pre-blurred image is taken instead of blurring only while the item has
    // no blurred image yet.
    void SetImages(const QImage& source, const QImage& blurred);
    // Blurs again only when the radius really changes.
    void SetBlurRadius(double radius);
    double GetBlurRadius() const { return radius_; }
    QImage GetBlurredImage() const { return blurred_; }

    QRectF GetRect() const override;
    void SetSelected(bool selected) override;
    QRectF boundingRect() const override;
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

private:
    void Blur();

    QImage blurred_;
    double radius_ = 7.5;
    QImage source_;
    int widthTrim_ = 1;
    int heightTrim_ = 1;
    bool selected_ = false;
};

// Plain text. The size function is the text tool controller's; the item keeps it for its owner.
class FigureItemText : public FigureItem<QGraphicsSimpleTextItem> {
public:
    explicit FigureItemText(std::function<QSizeF()> sizeFunction);
    QRectF GetRect() const override;

private:
    std::function<QSizeF()> sizeFunction_;
};

// The counter: a filled circle with its number fitted inside.
class FigureItemNumber : public FigureItem<QGraphicsEllipseItem> {
public:
    explicit FigureItemNumber(const QString& text);
    QRectF GetRect() const override;
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

    QString GetText() const { return text_; }
    // The pixel size of the last fit (0 before the first paint).
    int GetFittedPixelSize() const { return fit_ ? fit_->pixelSize : 0; }

private:
    QColor textColor_ = Qt::white;
    int innerMargin_ = 3;
    std::optional<CounterFit> fit_;
    QString text_;
};

}  // namespace dudaruvovivo
