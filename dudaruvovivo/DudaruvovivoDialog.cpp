#include "dudaruvovivo/DudaruvovivoDialog.h"

#include "common/CloudUtils.h"
#include "common/Logger.h"
#include "common/ScopeGuard.h"
#include "common/Settings.h"
#include "common/dudaruvovivo/DudaruvovivoUtils.h"
#include "common/dudaruvovivo/GraphicsViewController.h"
#include "common/linux/XScreens.h"
#include "dudaruvovivo/RectController.h"

#include <QBackingStore>
#include <QCursor>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QVBoxLayout>
#include <QWindow>

#include <array>
#include <system_error>

namespace dudaruvovivo {

DudaruvovivoDialog::DudaruvovivoDialog(QWidget* parent, const std::shared_ptr<utils::SettingsBase>& settings,
                                       const QRect& screen, const std::shared_ptr<GraphicsViewController>& views,
                                       QScreen* on)
    : AreaDialog(parent, Qt::WindowStaysOnTopHint | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint),
      view_controller_(views),
      scene_(new QGraphicsScene(this)),
      settings_(settings),
      hosted_(parent != nullptr) {
    setAttribute(Qt::WA_DeleteOnClose);
    // With a parent, the dialog is the content of a full-screen window kept between captures
    // (OverlayWindows): a plain child that fills it, and the window is what is placed and raised.
    if (hosted_) setWindowFlags(Qt::Widget);
    else CreateOnXScreen(this, on);
    PrepareBackingStore(screen);
    if (view_controller_) view_ = view_controller_->CreateView();
    // The grab itself is what the still shows: no second full-screen copy before the first paint.
    const QPixmap grab = on ? GrabScreenArea(on, screen) : GrabPrimaryScreen(screen);
    grabbed_image_ = grab.toImage();
    const qreal ratio = grabbed_image_.devicePixelRatio();
    const QSize logical_size(qRound(grabbed_image_.width() / ratio), qRound(grabbed_image_.height() / ratio));

    screen_image_item_ = new QGraphicsPixmapItem(grab);
    if (view_) {
        // Moves without a pressed button must arrive too: the crosshair follows them.
        view_->setAttribute(Qt::WA_MouseTracking);
        view_->viewport()->setAttribute(Qt::WA_MouseTracking);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(view_);
        view_->setFrameStyle(0);
        view_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        view_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        view_->setScene(scene_);
    }
    scene_->addItem(screen_image_item_);
    screen_image_item_->setZValue(image_depth_);
    if (view_) view_->setSceneRect(0, 0, logical_size.width(), logical_size.height());

    rect_controller_ = new RectController(this, view_);
    rect_controller_->SetImage(grabbed_image_);
    // Queued, so the editing phase begins after the release's handling has returned.
    connect(rect_controller_, &RectController::FinishSelectRect, this, &DudaruvovivoDialog::OnFinishSelectRect,
            Qt::QueuedConnection);
    // The still and the crosshair are the first paint; the hint comes right after it.
    rect_controller_->Start(screen.contains(QCursor::pos()) && PointerOnWindowsXScreen(window()->windowHandle()), false);

    connect(&reactivation_timer_, &QTimer::timeout, this, &DudaruvovivoDialog::ReactivateIfUnderCursor,
            Qt::DirectConnection);
    reactivation_timer_.start(reactivation_interval_ms_);
    if (view_) view_->viewport()->installEventFilter(this);
    Place(screen.isValid() ? screen.topLeft() : QPoint(0, 0), logical_size);
    // A kept window still names its last content's focus; the keys go to the still's view.
    if (hosted_ && view_) view_->setFocus(Qt::ActiveWindowFocusReason);
}

void DudaruvovivoDialog::Place(const QPoint& at, const QSize& size) {
    QWidget* top = window();
    top->setWindowState(Qt::WindowFullScreen);
    top->move(at);
    top->resize(size);
    if (hosted_) setGeometry(QRect(QPoint(0, 0), size));
}

void DudaruvovivoDialog::PrepareBackingStore(const QRect& screen) {
    // The window's buffer is a new full-screen segment whose every 4 KiB page faults at its first
    // write: 30-60 ms at 1920x1080 and about 100 ms at 3840x2160 on a virtual machine, more than the
    // grab and the scene together. Made before the grab, its pages are faulted in on other threads
    // meanwhile, and the first paint finds them mapped.
    if (!screen.isValid()) return;
    QWidget* top = window();
    // A kept window's buffer is mapped on both sides already.
    const bool kept = top->testAttribute(Qt::WA_WState_Created) && top->geometry() == screen;
    Place(screen.topLeft(), screen.size());
    top->winId();  // makes the native window and its buffer
    QBackingStore* store = top->backingStore();
    if (!store || kept) return;
    store->resize(top->size());
    QPaintDevice* device = store->paintDevice();
    if (!device || device->devType() != QInternal::Image) return;
    const auto* image = static_cast<const QImage*>(device);
    backing_store_warmer_.Start(image->constBits(), static_cast<size_t>(image->sizeInBytes()));
}

DudaruvovivoDialog::~DudaruvovivoDialog() {
    backing_store_warmer_.Wait();
    if (view_controller_) view_controller_->DeleteViewLater(view_);
    if (rect_controller_) {
        rect_controller_->ResetCursor();
        delete rect_controller_;
        rect_controller_ = nullptr;
    }
}

const QImage& DudaruvovivoDialog::DarkenedImage() {
    if (darkened_image_.isNull() && darkening_.valid()) darkened_image_ = darkening_.get();
    if (darkened_image_.isNull() && !grabbed_image_.isNull()) darkened_image_ = MakeDarkenedImage(grabbed_image_);
    return darkened_image_;
}

void DudaruvovivoDialog::StartDarkening() {
    if (!darkened_image_.isNull() || darkening_.valid() || grabbed_image_.isNull()) return;
    // The copy's memory comes from this thread's heap, which the hand-back after the capture
    // trims; a block that the other thread took would stay with its own heap for good.
    QImage target(grabbed_image_.size(), QImage::Format_RGB32);
    if (target.isNull()) return;
    try {
        darkening_ = std::async(std::launch::async, [image = grabbed_image_, target = std::move(target)]() mutable {
            return DarkenInto(image, std::move(target));
        });
    } catch (const std::system_error&) {
        // No thread to spare: the press makes the copy itself.
    }
}

QImage DudaruvovivoDialog::MakeDarkenedImage(const QImage& image) {
    if (image.isNull()) return image;
    return DarkenInto(image, QImage(image.size(), QImage::Format_RGB32));
}

QImage DudaruvovivoDialog::DarkenInto(const QImage& image, QImage result) {
    if (result.isNull() || result.size() != image.size() || result.format() != QImage::Format_RGB32) return QImage();
    // One grey level maps to one darkened level: a table of 256 answers of QColor's own darkening
    // does the work of a colour-model round trip per pixel.
    std::array<QRgb, 256> darkened;
    for (int grey = 0; grey < 256; ++grey) darkened[grey] = QColor(grey, grey, grey).darker(200).rgb() | 0xff000000u;
    const bool plain = image.format() == QImage::Format_RGB32 || image.format() == QImage::Format_ARGB32;
    const QImage source = plain ? image : image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < result.height(); ++y) {
        const auto* from = reinterpret_cast<const QRgb*>(source.constScanLine(y));
        auto* to = reinterpret_cast<QRgb*>(result.scanLine(y));
        for (int x = 0; x < result.width(); ++x) {
            const QRgb p = from[x];
            to[x] = darkened[(11 * qRed(p) + 16 * qGreen(p) + 5 * qBlue(p)) >> 5];
        }
    }
    result.setDevicePixelRatio(image.devicePixelRatio());
    return result;
}

QPoint DudaruvovivoDialog::PanelPosition(const QRect& s, const QSize& panel, const QSize& dialog) {
    const int gap = 10;
    int x = s.left() - (panel.width() - s.width()) / 2;
    if (x < 0) x = 0;
    if (x + panel.width() > dialog.width()) x = std::max(0, dialog.width() - panel.width());
    int y;
    if (s.bottom() + gap < dialog.height() - panel.height() - gap)
        y = s.bottom() + gap;
    else if (s.top() - gap - panel.height() >= 0)
        y = s.top() - gap - panel.height();
    else
        y = dialog.height() - panel.height() - gap;
    return QPoint(x, y);
}

QRect DudaruvovivoDialog::AdjustSelection(QRect s, const QSize& dialog) {
    const int margin = 100;
    if (s.width() == 0) {
        s.setLeft(s.left() - margin);
        s.setRight(s.right() + margin);
    }
    if (s.height() == 0) {
        s.setTop(s.top() - margin);
        s.setBottom(s.bottom() + margin);
    }
    return s.intersected(QRect(QPoint(0, 0), dialog));
}

void DudaruvovivoDialog::HideLinesDirections() {
    if (phase_ == kSelecting && rect_controller_) rect_controller_->HideLines();
}

void DudaruvovivoDialog::BlockMe() {
    blocked_ = true;
    if (view_) view_->setCursor(Qt::ArrowCursor);
    // The keyboard belongs to the screen where the selection is made: were this window to take it
    // back whenever the mouse passes over it, the editor's keys (Done, undo, delete) would reach a
    // window that ignores them.
    reactivation_timer_.stop();
}

bool DudaruvovivoDialog::PointerOverWindow() const {
    // The screens of several X screens all start at (0, 0): the point alone fits each of them.
    return window()->geometry().contains(QCursor::pos()) && PointerOnWindowsXScreen(window()->windowHandle());
}

void DudaruvovivoDialog::ReactivateIfUnderCursor() {
    if (!isActiveWindow() && PointerOverWindow()) {
        activateWindow();
        window()->raise();
    }
}

void DudaruvovivoDialog::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) QTimer::singleShot(1, this, SLOT(close()));
    // Every other key is swallowed: Return must not end the dialog as a default button would.
    event->accept();
}

void DudaruvovivoDialog::showEvent(QShowEvent* event) {
    // Nothing may resize or drop the window's buffer while its pages are read.
    backing_store_warmer_.Wait();
    AreaDialog::showEvent(event);
    if (!first_exposed_ && window()->windowHandle()) window()->windowHandle()->installEventFilter(this);
}

bool DudaruvovivoDialog::eventFilter(QObject* watched, QEvent* event) {
    // The first check as soon as the still is on the screen, not a re-activation interval later:
    // an Escape pressed right after the hotkey must reach the dialog under the mouse.
    QWindow* const native = window()->windowHandle();
    if (!first_exposed_ && native && watched == native && event->type() == QEvent::Expose && native->isExposed()) {
        first_exposed_ = true;
        native->removeEventFilter(this);
        if (!blocked_) QTimer::singleShot(0, this, &DudaruvovivoDialog::ReactivateIfUnderCursor);
        // The hint and the darkened copy (first needed at the press) are made once the still is
        // up, so that they do not hold it back; the copy on a thread of its own, so that the
        // crosshair follows the mouse meanwhile (a full-screen pass: 15-100 ms at 3840x2160).
        QTimer::singleShot(0, this, [this] {
            if (rect_controller_) rect_controller_->AddHint();
        });
        QTimer::singleShot(0, this, &DudaruvovivoDialog::StartDarkening);
        return AreaDialog::eventFilter(watched, event);
    }
    if (blocked_) return AreaDialog::eventFilter(watched, event);
    const QEvent::Type type = event->type();
    const bool press = type == QEvent::MouseButtonPress;
    const bool release = type == QEvent::MouseButtonRelease;
    const bool double_click = type == QEvent::MouseButtonDblClick;
    const bool move = type == QEvent::MouseMove;
    if (!press && !release && !double_click && !move) return AreaDialog::eventFilter(watched, event);
    auto* mouse = static_cast<QMouseEvent*>(event);
    if ((press || release || double_click) && mouse->button() != Qt::LeftButton)
        return AreaDialog::eventFilter(watched, event);
    if (!view_ || watched != view_->viewport()) return AreaDialog::eventFilter(watched, event);

    if (phase_ == kSelecting) {
        if (!rect_controller_) return AreaDialog::eventFilter(watched, event);
        const QPoint at = mouse->localPos().toPoint();
        if (press) {
            screen_image_item_->setPixmap(QPixmap::fromImage(DarkenedImage()));
            rect_controller_->OnMousePress(at);
            Q_EMIT BeginEditing();
            return true;
        }
        if (move) {
            rect_controller_->OnMouseMove(at);
            Q_EMIT MouseMoved();
            return true;
        }
        if (release) {
            rect_controller_->OnMouseRelease(at);
            return true;
        }
        return AreaDialog::eventFilter(watched, event);
    }
    return EditorEventFilter(mouse) || AreaDialog::eventFilter(watched, event);
}

}  // namespace dudaruvovivo
