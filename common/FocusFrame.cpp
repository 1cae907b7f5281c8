/*
 * Draws a ring above the window's widgets around the control that holds the keyboard focus. Each
 * application focus change, and each move, resize, show or hide of the focused control or of any
 * parent below the window, runs Follow. Follow picks the control again through Watch, gets its
 * rectangle in window coordinates from Around and FocusedPart, then moves, raises and shows the
 * frame there, or hides it. Watch keeps the event filters and the tab bar connection on the
 * current control only; both pointers are QPointers, so a destroyed control or window reads as
 * null.
 */
#include "common/FocusFrame.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QPainter>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTabBar>

namespace {

// The ring is kRingWidth pixels wide and stands kGap pixels off the control, so that it reads
// against any background and never hides the control's own border.
const int kRingWidth = 2;
const int kGap = 1;
// The frame grows by this much on every side: a 40x20 part gets a 46x26 frame.
const int kOutset = kRingWidth + kGap;

}  // namespace

FocusFrame::FocusFrame(QWidget* window, const QColor& colour) : QWidget(window), window_(window), colour_(colour) {
    setObjectName(QStringLiteral("focus_frame"));
    // The frame lies on top of the controls, so clicks must pass through to them.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    // The frame must never take the focus it draws around; Follow also ignores it if it ever has
    // the focus.
    setFocusPolicy(Qt::NoFocus);
    hide();
    connect(qApp, &QApplication::focusChanged, this, [this] { Follow(); });
    // Covers a control that already had the focus before the frame existed.
    Follow();
}

QRect FocusFrame::FocusedPart(QWidget* control) {
    if (auto* bar = qobject_cast<QTabBar*>(control)) {
        // A tab bar without tabs has index -1 and falls through to the whole bar.
        if (bar->currentIndex() >= 0) return bar->tabRect(bar->currentIndex());
    }
    const bool check = qobject_cast<QCheckBox*>(control) != nullptr;
    if (check || qobject_cast<QRadioButton*>(control)) {
        auto* button = static_cast<QAbstractButton*>(control);
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        const QRect part = control->style()->subElementRect(
            check ? QStyle::SE_CheckBoxClickRect : QStyle::SE_RadioButtonClickRect, &option, button);
        // The style's click rectangle covers box and text; clipping it to the control keeps the
        // ring from reaching past the control, and an invalid one falls back to the whole control.
        if (part.isValid()) return part & control->rect();
    }
    return control->rect();
}

QRect FocusFrame::Around() const {
    // An empty answer makes Follow hide the frame.
    if (!control_ || !window_ || !control_->isVisible()) return QRect();
    const QRect part = FocusedPart(control_);
    // Follow only passes controls whose window() is window_, so window_ is an ancestor that mapTo
    // can reach.
    return QRect(control_->mapTo(window_, part.topLeft()), part.size());
}

void FocusFrame::Watch(QWidget* control) {
    // Without this, a second call for the same control would install its filters twice.
    if (control_ == control) return;
    // The ring follows the control and each of its parents when they move or change size.
    for (QWidget* w = control_; w && w != window_; w = w->parentWidget()) w->removeEventFilter(this);
    if (auto* bar = qobject_cast<QTabBar*>(control_.data())) disconnect(bar, &QTabBar::currentChanged, this, nullptr);
    control_ = control;
    for (QWidget* w = control_; w && w != window_; w = w->parentWidget()) w->installEventFilter(this);
    // A tab bar's ring moves with its current tab, which changes without the bar moving.
    if (auto* bar = qobject_cast<QTabBar*>(control_.data()))
        connect(bar, &QTabBar::currentChanged, this, [this] { Follow(); });
}

void FocusFrame::Follow() {
    if (!window_) return;
    QWidget* focused = QApplication::focusWidget();
    // Focus in another top-level window, or on the frame itself, counts as no focus.
    if (focused && (focused == this || focused->window() != window_)) focused = nullptr;
    Watch(focused);
    const QRect around = Around();
    if (around.isEmpty()) {
        hide();
        return;
    }
    setGeometry(around.adjusted(-kOutset, -kOutset, kOutset, kOutset));
    // Keeps the ring above widgets added to the window after the frame.
    raise();
    show();
    update();
}

bool FocusFrame::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::Hide:
            Follow();
            break;
        default:
            break;
    }
    // The filter only watches: every event still reaches its widget.
    return QWidget::eventFilter(watched, event);
}

void FocusFrame::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(colour_, kRingWidth);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    const qreal half = kRingWidth / 2.0;
    // A pen is centred on its path, so insetting by half its width keeps the whole stroke inside
    // the widget: with width 2 the path sits 1 pixel in.
    painter.drawRoundedRect(QRectF(rect()).adjusted(half, half, -half, -half), 3, 3);
}
