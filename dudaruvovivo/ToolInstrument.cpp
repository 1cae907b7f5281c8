/*
 * Loads the panel's pictures from the compiled-in resources, preferring the "@2x" file on dense
 * screens, and paints each tool button from them in layers: a background for the pressed or active
 * look or for hover, then the content (icon, or a colour circle in DemoPen), then the drop-down
 * arrow, and the focus frame last. A menu button opens its menu through a one-shot timer after a
 * mouse release, a Return or Enter press or a Space release. DemoPen replaces the content with a
 * filled circle whose diameter grows linearly with the pen width.
 */
#include "dudaruvovivo/ToolInstrument.h"

#include "common/CloudUtils.h"
#include "common/Logger.h"
#include "common/dudaruvovivo/DudaruvovivoUtils.h"

#include <QCursor>
#include <QFile>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QStyleOptionButton>
#include <QTimer>

// The panel's pictures live in a static library, whose resources are registered only when named.
static void InitPanelResources() { Q_INIT_RESOURCE(dudaruvovivo_panel); }

namespace dudaruvovivo {

void EnsurePanelResources() {
    // A function-local static is initialised once, so the registration runs on the first call and
    // later calls only read the flag.
    static const bool registered = [] {
        InitPanelResources();
        return true;
    }();
    (void)registered;
}

const char kPanelImageFolder[] = ":/dudaruvovivo/assets/dudaruvovivo/";

QImage LoadPanelImage(const QString& file_name, qreal ratio) {
    EnsurePanelResources();
    const QString path = QString::fromLatin1(kPanelImageFolder) + file_name;
    if (ratio > 1.0) {
        QString high = path;
        high.insert(high.lastIndexOf(QLatin1Char('.')), QStringLiteral("@2x"));
        if (QFile::exists(high)) {
            QImage image = LoadImage(high);
            image.setDevicePixelRatio(2.0);
            return image;
        }
    }
    // Also reached when ratio > 1 but no "@2x" file exists.
    return LoadImage(path);
}

bool OpensMenuOnPress(const QKeyEvent* event) {
    // Auto-repeats are ignored so holding the key does not queue the menu again and again.
    return !event->isAutoRepeat() && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter);
}

bool OpensMenuOnRelease(const QKeyEvent* event) {
    return !event->isAutoRepeat() && event->key() == Qt::Key_Space;
}

namespace {

// Stretches a picture over the whole target, whatever its own size and ratio.
void DrawStretched(QPainter* painter, const QRectF& target, const QImage& image) {
    if (!image.isNull()) painter->drawImage(target, image, QRectF(image.rect()));
}

}  // namespace

ToolInstrument::ToolInstrument(QWidget* parent) : QPushButton(parent) {
    EnsurePanelResources();
    // Starts at 40 x 40; SetDropDown switches between this and 55 x 40.
    setFixedSize(normal_size_);
}

void ToolInstrument::SetActive(bool active) {
    // Unchanged state returns early, so no repaint is scheduled.
    if (active_ == active) return;
    active_ = active;
    update();
}

void ToolInstrument::SetDropDown(bool drop_down) {
    drop_down_ = drop_down;
    setFixedSize(drop_down ? drop_down_size_ : normal_size_);
    update();
}

void ToolInstrument::SetMenu(QMenu* menu) {
    // The drop-down look is set first so the arrow and wider size are in place before the menu is
    // ever shown.
    SetDropDown(true);
    menu_ = menu;
}

void ToolInstrument::ShowMenu() {
    if (!menu_) {
        LOG_ERROR << "Failed showing menu. Menu is null.";
        return;
    }
    ShowMenuBelow(menu_, this);
}

void ToolInstrument::mouseReleaseEvent(QMouseEvent* event) {
    QPushButton::mouseReleaseEvent(event);
    // Opened after the release is fully handled, so the button is no longer down under the menu.
    if (menu_) QTimer::singleShot(1, this, &ToolInstrument::ShowMenu);
}

void ToolInstrument::keyPressEvent(QKeyEvent* event) {
    QPushButton::keyPressEvent(event);
    // Return and Enter click a button on press, so the menu follows the same press.
    if (menu_ && OpensMenuOnPress(event)) QTimer::singleShot(1, this, &ToolInstrument::ShowMenu);
}

void ToolInstrument::keyReleaseEvent(QKeyEvent* event) {
    QPushButton::keyReleaseEvent(event);
    if (menu_ && OpensMenuOnRelease(event)) QTimer::singleShot(1, this, &ToolInstrument::ShowMenu);
}

void ToolInstrument::mouseMoveEvent(QMouseEvent* event) {
    QPushButton::mouseMoveEvent(event);
    // Repaints on every move so paintEvent can recheck whether the pointer is inside and switch
    // the hover background.
    update();
}

QString ToolInstrument::LookFile(const QString& look) const {
    // %1 is "dropdown" or empty and %2 the look: "button_focus" on a drop-down gives
    // "ic_dropdownbutton_focus.png".
    return QStringLiteral("ic_%1%2.png").arg(drop_down_ ? QStringLiteral("dropdown") : QString(), look);
}

void ToolInstrument::paintEvent(QPaintEvent*) {
    QStyleOptionButton option;
    initStyleOption(&option);
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const qreal ratio = devicePixelRatioF();
    const int w = width();
    const int h = height();
    const QRectF whole(0, 0, w, h);
    // Integer division before the conversion: a width of 40 gives (39 / 2) + 1 = 20, a width of 55
    // gives 28.
    const QPointF centre((w - 1) / 2 + 1, (h - 1) / 2 + 1);

    if (isEnabled()) {
        // Pressed or active wins over hover; a disabled button gets no background at all.
        if ((option.state & QStyle::State_Sunken) || active_) {
            DrawStretched(&painter, whole, LoadPanelImage(LookFile(QStringLiteral("button_active")), ratio));
        } else if ((option.state & QStyle::State_MouseOver) || rect().contains(mapFromGlobal(QCursor::pos()))) {
            // The pointer may rest over the button without a hover event having been reported.
            DrawStretched(&painter, whole, LoadPanelImage(LookFile(QStringLiteral("button_hover")), ratio));
        }
    }

    // On a drop-down the content moves left by 30 percent of the centre: x = 28 - 8.4 = 19.6.
    const QPointF content = drop_down_ ? QPointF(centre.x() - 0.3 * centre.x(), centre.y()) : centre;
    DrawContent(&painter, content, isEnabled() ? QIcon::Normal : QIcon::Disabled);

    if (drop_down_) {
        // The arrow is centred at 1.5 x 28 = 42: its 16 x 16 square starts at (34, 12) and ends at
        // x = 50, inside the width of 55.
        const QPointF corner(1.5 * centre.x() - arrow_size_.width() / 2.0, centre.y() - arrow_size_.height() / 2.0);
        DrawStretched(&painter, QRectF(corner, QSizeF(arrow_size_)),
                      LoadPanelImage(QStringLiteral("ic_dropdown_black.png"), ratio));
    }
    // Drawn last so the focus frame lies over the background, content and arrow.
    if (option.state & QStyle::State_HasFocus)
        DrawStretched(&painter, whole, LoadPanelImage(LookFile(QStringLiteral("button_focus")), ratio));
}

void ToolInstrument::DrawContent(QPainter* painter, const QPointF& centre, QIcon::Mode mode) {
    // Asked for in device pixels, so a high-density screen gets the "@2x" picture, and drawn into
    // the icon's logical square.
    const QSize size = iconSize();
    const qreal ratio = painter->device()->devicePixelRatioF();
    const QPixmap pixmap = icon().pixmap(size * ratio, mode, QIcon::Off);
    // A button without an icon draws no content.
    if (pixmap.isNull()) return;
    const QRectF target(centre.x() - size.width() / 2.0, centre.y() - size.height() / 2.0, size.width(),
                        size.height());
    painter->drawPixmap(target, pixmap, QRectF(pixmap.rect()));
}

void DemoPen::SetColor(const QColor& color) {
    color_ = color;
    update();
}

void DemoPen::SetWidth(int width) {
    // Linear from 4 at width 0 to 16 at max_width_: with a maximum of 10, width 5 gives 5 x 12 /
    // 10 + 4 = 10.
    diameter_ = width * (largest_diameter_ - smallest_diameter_) / max_width_ + smallest_diameter_;
    update();
}

void DemoPen::DrawContent(QPainter* painter, const QPointF& centre, QIcon::Mode) {
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // Pen and brush share the colour, so the outline does not show as a separate ring.
    painter->setPen(QPen(color_));
    painter->setBrush(QBrush(color_, Qt::SolidPattern));
    painter->drawEllipse(QRectF(centre.x() - diameter_ / 2, centre.y() - diameter_ / 2, diameter_, diameter_));
    painter->restore();
}

}  // namespace dudaruvovivo
