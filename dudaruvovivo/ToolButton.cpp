/*
 * Implements a split button from two fixed-size ToolButtonChild parts laid side by side with no
 * gap: the main part emits LeftClicked, and the drop-down part emits RightClicked and may open a
 * menu. Each part paints one of three pictures according to its pressed, hovered or normal state.
 * The parent paints a focus frame around both parts when the drop-down part holds focus, and it
 * moves focus from the main part to the drop-down part at its next paint.
 */
#include "dudaruvovivo/ToolButton.h"

#include "common/Language.h"
#include "common/Logger.h"
#include "common/dudaruvovivo/DudaruvovivoUtils.h"
#include "dudaruvovivo/ToolInstrument.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QStyleOptionButton>
#include <QTimer>

namespace dudaruvovivo {

ToolButtonChild::ToolButtonChild(const QSize& size, const QImage& pressed, const QImage& hover,
                                 const QImage& normal, QWidget* parent)
    : QPushButton(parent), pressed_(pressed), hover_(hover), normal_(normal) {
    setFixedSize(size);
}

void ToolButtonChild::ShowMenu() {
    if (!menu_) {
        LOG_ERROR << "Failed showing menu. Menu is null.";
        return;
    }
    ShowMenuBelow(menu_, this);
}

void ToolButtonChild::mouseReleaseEvent(QMouseEvent* event) {
    QPushButton::mouseReleaseEvent(event);
    // The menu opens one millisecond later from the event loop, after the base class has finished
    // the release and emitted clicked.
    if (menu_) QTimer::singleShot(1, this, &ToolButtonChild::ShowMenu);
}

void ToolButtonChild::keyPressEvent(QKeyEvent* event) {
    QPushButton::keyPressEvent(event);
    // Keyboard opening uses the same delayed call, on press or on release as the two key checks
    // decide.
    if (menu_ && OpensMenuOnPress(event)) QTimer::singleShot(1, this, &ToolButtonChild::ShowMenu);
}

void ToolButtonChild::keyReleaseEvent(QKeyEvent* event) {
    QPushButton::keyReleaseEvent(event);
    if (menu_ && OpensMenuOnRelease(event)) QTimer::singleShot(1, this, &ToolButtonChild::ShowMenu);
}

void ToolButtonChild::focusInEvent(QFocusEvent*) {
    // The split button draws the focus frame around both parts.
    if (parentWidget()) parentWidget()->update();
}

void ToolButtonChild::focusOutEvent(QFocusEvent*) {
    if (parentWidget()) parentWidget()->update();
}

void ToolButtonChild::paintEvent(QPaintEvent*) {
    // A disabled part paints nothing at all, neither picture nor label.
    if (!isEnabled()) return;
    QStyleOptionButton option;
    initStyleOption(&option);
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Pressed wins over hover, so a part held down under the pointer shows its pressed picture.
    const QImage& image = (option.state & QStyle::State_Sunken)      ? pressed_
                          : (option.state & QStyle::State_MouseOver) ? hover_
                                                                     : normal_;
    if (!image.isNull()) painter.drawImage(QRectF(rect()), image, QRectF(image.rect()));
    if (!text().isEmpty()) {
        painter.setPen(Qt::white);
        painter.setFont(font());
        painter.drawText(rect().adjusted(kLabelPadding, 0, -kLabelPadding, 0), Qt::AlignCenter, text());
    }
}

ToolButton::ToolButton(QWidget* parent) : QWidget(parent) {
    const QString prefix = Language::GetImagePrefix();
    // The main part's pictures carry the language prefix, and its hover and normal looks share one
    // picture; the drop-down part's pictures are the same in every language.
    main_ = new ToolButtonChild(main_size_, PartImage(prefix + QStringLiteral("active")),
                                PartImage(prefix + QStringLiteral("normal")),
                                PartImage(prefix + QStringLiteral("normal")), this);
    drop_down_ = new ToolButtonChild(drop_down_size_, PartImage(QStringLiteral("dropdown_active")),
                                     PartImage(QStringLiteral("dropdown_normal")),
                                     PartImage(QStringLiteral("dropdown_normal")), this);
    // The result is 120 by 40: the 84-wide main part beside the 36-wide drop-down part.
    setFixedSize(main_size_.width() + drop_down_size_.width(), main_size_.height());
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(main_);
    layout->addWidget(drop_down_);
    connect(main_, &QPushButton::clicked, this, &ToolButton::LeftClicked);
    connect(drop_down_, &QPushButton::clicked, this, &ToolButton::RightClicked);
}

QImage ToolButton::PartImage(const QString& look) const {
    const QString file = image_template_.arg(look);
    // Only the file name after the last slash goes to LoadPanelImage; for "dropdown_normal" that
    // name is ic_savebutton_dropdown_normal.png.
    return LoadPanelImage(file.mid(file.lastIndexOf(QLatin1Char('/')) + 1), devicePixelRatioF());
}

void ToolButton::SetMenu(QMenu* menu) { drop_down_->SetMenu(menu); }

void ToolButton::paintEvent(QPaintEvent* event) {
    // The split button's keyboard focus always rests on its drop-down part.
    if (main_->hasFocus()) drop_down_->setFocus(Qt::OtherFocusReason);
    if (drop_down_->hasFocus()) {
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        const QImage frame = LoadPanelImage(QStringLiteral("ic_savebutton_focus.png"), devicePixelRatioF());
        if (!frame.isNull()) painter.drawImage(QRectF(rect()), frame, QRectF(frame.rect()));
    }
    QWidget::paintEvent(event);
}

}  // namespace dudaruvovivo
