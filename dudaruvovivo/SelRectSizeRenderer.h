#pragma once

// The size of the selected area, drawn over the capture beside the selection's bottom-right corner
// as two rows of small white text: "W:" and the width, "H:" and the height. The selection rectangle
// creates it while the user drags; the editor takes it over and keeps it up to date. The four text
// items belong to the scene once added; this object only lays them out.

#include <QPointF>
#include <QSize>
#include <QString>

class QGraphicsScene;
class QGraphicsTextItem;

namespace dudaruvovivo {

class SelRectSizeRenderer {
public:
    SelRectSizeRenderer();
    SelRectSizeRenderer(const SelRectSizeRenderer&) = delete;
    SelRectSizeRenderer& operator=(const SelRectSizeRenderer&) = delete;

    // Adds the width label, the height label, the height value and the width value, in this order.
    void AddToScene(QGraphicsScene* scene);
    // New values; nothing moves.
    void SetSize(const QSize& size);
    // Lays the rows out to the right of `anchor`, the H row's bottom 5 units above it and the W row
    // a fixed 16 units above the H row.
    void SetPosition(const QPointF& anchor);

    static QString FormatSize(int value);

    QPointF Anchor() const { return anchor_; }
    QGraphicsTextItem* WidthLabel() const { return width_label_; }
    QGraphicsTextItem* HeightLabel() const { return height_label_; }
    QGraphicsTextItem* WidthValue() const { return width_value_; }
    QGraphicsTextItem* HeightValue() const { return height_value_; }

private:
    const double z_value_ = 0.92;
    const int font_pixel_size_ = 13;
    const int margin_ = 5;
    QPointF anchor_;
    QGraphicsTextItem* height_label_ = nullptr;
    QGraphicsTextItem* width_label_ = nullptr;
    QGraphicsTextItem* height_value_ = nullptr;
    QGraphicsTextItem* width_value_ = nullptr;
};

}  // namespace dudaruvovivo
