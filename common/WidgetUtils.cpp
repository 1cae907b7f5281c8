#include "common/WidgetUtils.h"

#include <QEvent>
#include <QFont>
#include <QFontMetrics>
#include <QLabel>
#include <QMouseEvent>
#include <QTimer>
#include <QWidget>

namespace widget_utils {

void SetFontRecursive(QObject* root) {
    if (root == nullptr) return;
    for (QObject* child : root->children()) {
        if (auto* widget = qobject_cast<QWidget*>(child)) widget->setFont(QFont(QStringLiteral("Ubuntu"), 10));
        SetFontRecursive(child);
    }
}

void FitLabelToText(QLabel* label, int max_width) {
    if (!label) return;
    label->ensurePolished();  // a style sheet may set the font
    const QFontMetrics metrics(label->font());
    const QMargins margins = label->contentsMargins();
    const int extra = margins.left() + margins.right() + 2 * label->margin();
    // One pixel more than the advance: a glyph may reach past it (italic, antialiasing).
    const int one_line = metrics.horizontalAdvance(label->text()) + 1 + extra;
    if (one_line <= max_width) {
        label->setWordWrap(false);
        label->setFixedSize(one_line, metrics.height() + margins.top() + margins.bottom());
        return;
    }
    label->setWordWrap(true);
    label->setFixedWidth(max_width);
    label->setFixedHeight(label->heightForWidth(max_width));
}

void SetWidgetsEnabled(const std::vector<QWidget*>& widgets, bool enabled) {
    for (QWidget* widget : widgets) {
        if (widget) widget->setEnabled(enabled);
    }
}

FocusWatcher::FocusWatcher(QObject* watched) : QObject(watched) {
    if (watched) watched->installEventFilter(this);
}

void FocusWatcher::EmitAfterFocusChanged() { Q_EMIT AfterFocusChanged(); }

bool FocusWatcher::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (type == QEvent::FocusIn || type == QEvent::FocusOut) {
        const bool in = type == QEvent::FocusIn;
        Q_EMIT FocusChanged(in);
        if (in) {
            Q_EMIT FocusIn();
        } else {
            Q_EMIT FocusOut();
        }
        QTimer::singleShot(0, this, &FocusWatcher::EmitAfterFocusChanged);
    }
    return QObject::eventFilter(watched, event);
}

ClickWatcher::ClickWatcher(QObject* watched) : QObject(watched) {
    if (watched) watched->installEventFilter(this);
}

bool ClickWatcher::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonPress &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        Q_EMIT ClickedLeft();
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace widget_utils
