/*
 * Keeps four white text items that show a selection's width and height in two rows, "W:" over
 * "H:", each followed by its value in pixels. The constructor makes the items, and AddToScene
 * hands them to a scene. SetSize rewrites only the two values, while SetPosition places all four
 * relative to an anchor and stores that anchor.
 */
#include "dudaruvovivo/SelRectSizeRenderer.h"

#include <QApplication>
#include <QGraphicsScene>
#include <QGraphicsTextItem>

#include <algorithm>

namespace dudaruvovivo {

namespace {

// The W row sits this far above the H row whatever the font, so the two rows never drift apart
// when the values change width.
const double kRowStep = 16;

}  // namespace

// All four items share one copy of the application font at 13 pixels, white text and z value 0.92,
// and the values start as FormatSize(0).
SelRectSizeRenderer::SelRectSizeRenderer() {
    QFont font = QApplication::font();
    font.setPixelSize(font_pixel_size_);
    auto make = [&](const QString& text) {
        auto* item = new QGraphicsTextItem(text);
        item->setZValue(z_value_);
        item->setDefaultTextColor(Qt::white);
        item->setFont(font);
        return item;
    };
    width_label_ = make(QObject::tr("W:"));
    height_label_ = make(QObject::tr("H:"));
    width_value_ = make(FormatSize(0));
    height_value_ = make(FormatSize(0));
}

void SelRectSizeRenderer::AddToScene(QGraphicsScene* scene) {
    if (!scene) return;
    scene->addItem(width_label_);
    scene->addItem(height_label_);
    scene->addItem(height_value_);
    scene->addItem(width_value_);
}

void SelRectSizeRenderer::SetSize(const QSize& size) {
    width_value_->setPlainText(FormatSize(size.width()));
    height_value_->setPlainText(FormatSize(size.height()));
}

void SelRectSizeRenderer::SetPosition(const QPointF& anchor) {
    const double label_width =
        std::max(width_label_->boundingRect().width(), height_label_->boundingRect().width());
    const double row_height =
        std::max(height_value_->boundingRect().height(), height_label_->boundingRect().height());
    // Example: anchor (100, 200) and row height 20 put the H row's top at 175 and the W row's at
    // 159. Both rows start at x 105, with the values at 105 plus the wider of the two labels.
    const double h_row_top = anchor.y() - row_height - margin_;
    const double left = anchor.x() + margin_;
    width_label_->setPos(left, h_row_top - kRowStep);
    width_value_->setPos(left + label_width, h_row_top - kRowStep);
    height_label_->setPos(left, h_row_top);
    height_value_->setPos(left + label_width, h_row_top);
    anchor_ = anchor;
}

QString SelRectSizeRenderer::FormatSize(int value) {
    return QString("%1 %2").arg(value).arg(QObject::tr("px"));
}

}  // namespace dudaruvovivo
