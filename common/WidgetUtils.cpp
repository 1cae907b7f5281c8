#include "common/WidgetUtils.h"

#include "common/FocusFrame.h"
#include "common/linux/FixedSizeWindowHints.h"

#include <QEvent>
#include <QFont>
#include <QFontMetrics>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QSpacerItem>
#include <QMouseEvent>
#include <QTimer>
#include <QWidget>

#include <algorithm>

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
    // Wrapped, the label is as wide as its widest line, so that what stands beside it (a
    // warning sign) stays beside the words and not at the far end of an empty stretch.
    const int flags = Qt::TextWordWrap | static_cast<int>(label->alignment());
    const int text_width = std::max(1, max_width - extra);
    const int widest = metrics.boundingRect(QRect(0, 0, text_width, 1 << 20), flags, label->text()).width();
    const int width = std::min(max_width, widest + 1 + extra);
    label->setWordWrap(true);
    label->setFixedWidth(width);
    label->setFixedHeight(label->heightForWidth(width));
}

void FitMessageBox(QMessageBox* box) {
    if (!box) return;
    new FocusFrame(box, box->palette().color(QPalette::Highlight));
    FixedSizeWindowHints::Apply(box);
    auto* grid = qobject_cast<QGridLayout*>(box->layout());
    if (!grid) return;
    // Title bars set the title in a bold face beside the window's icon and three buttons; the
    // room is measured with the box's own font made bold, which is at least as wide as the
    // window managers' usual title fonts, plus a title bar's icon and buttons.
    QFont title_font = box->font();
    title_font.setBold(true);
    const int buttons = 4 * QFontMetrics(title_font).height() + 48;
    const int needed = QFontMetrics(title_font).horizontalAdvance(box->windowTitle()) + 2 * buttons;
    // A spacer across the box's grid holds its width: the box sizes itself from its layout.
    grid->addItem(new QSpacerItem(needed, 0, QSizePolicy::Fixed, QSizePolicy::Minimum), grid->rowCount(), 0, 1,
                  grid->columnCount());
}

void ShowWarningBox(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok, parent);
    FitMessageBox(&box);
    box.exec();
}

void FitButtonsToText(QWidget* root) {
    if (!root) return;
    for (QPushButton* button : root->findChildren<QPushButton*>()) {
        if (button->text().isEmpty() || !button->styleSheet().isEmpty()) continue;
        QStyleOptionButton option;
        option.initFrom(button);
        const QStyle* style = button->style();
        const int sides = 2 * (style->pixelMetric(QStyle::PM_ButtonMargin, &option, button) +
                               style->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, button));
        const int needed = QFontMetrics(button->font()).horizontalAdvance(button->text()) + sides;
        if (needed > button->sizeHint().width() || needed > button->minimumWidth()) {
            button->setMinimumWidth(std::max(needed, button->sizeHint().width()));
        }
    }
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
