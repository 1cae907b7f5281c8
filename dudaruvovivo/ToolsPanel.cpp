/*
 * A frameless, always-on-top panel of drawing tools that sits beside a parent dialog and turns
 * button clicks, menu choices and keys into the panel's signals. The constructor builds the form,
 * wires each tool button first to its own creation signal and then to OnActivateInstrument, which
 * keeps exactly one tool highlighted, and ties the width slider and the colour dialog to the
 * DemoPen preview. It then builds the done menu and the share menu, binds each shortcut both on
 * the panel's button or action and as a window shortcut on the parent, and clips the window to a
 * rounded rectangle. Keys other than Escape, Tab and lone modifiers are handed on to the parent
 * dialog, and a left-button drag on the panel's body moves it.
 */
#include "dudaruvovivo/ToolsPanel.h"

#include "common/CloudUtils.h"
#include "common/Logger.h"
#include "common/SharingTargets.h"
#include "common/VadezuZozode.h"
#include "dudaruvovivo/EditorDialog.h"
#include "dudaruvovivo/ToolButton.h"
#include "dudaruvovivo/ToolInstrument.h"
#include "dudaruvovivo/ToolsPanelForm.h"

#include <QAction>
#include <QApplication>
#include <QBitmap>
#include <QColorDialog>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QShortcut>
#include <QSlider>
#include <QTimer>

namespace dudaruvovivo {

namespace {

// All panel texts are looked up under the "ToolsPanel" translation context.
QString Tr(const char* text) { return QCoreApplication::translate("ToolsPanel", text); }

// A tool tip with the label and, in a second cell, the shortcut that does the same.
const char kToolTipHead[] =
    "<table border=\"0\" cellspacing=\"2\" cellpadding=\"0\" style=\" margin-top:1px; margin-bottom:1px;"
    " margin-left:7px; margin-right:6px;\"><tr><td><p><font color='black'>%1</font></p></td>";
const char kToolTipShortcutCell[] = "<td style=\"margin-left:7px;\">%2</td>";
const char kToolTipTail[] = "</tr></table>";

QString OneCellToolTip(const QString& label) {
    // The head's %1 takes the label; without a shortcut the middle cell is left out.
    return QString::fromLatin1(kToolTipHead).arg(label) + QString::fromLatin1(kToolTipTail);
}

QString TwoCellToolTip(const QString& label, const QString& shortcut) {
    // The shortcut cell holds only %2, so arg puts the shortcut text there.
    return QString::fromLatin1(kToolTipHead).arg(label) + QString::fromLatin1(kToolTipShortcutCell).arg(shortcut) +
           QString::fromLatin1(kToolTipTail);
}

// toPoint rounds each coordinate to the nearest integer.
QPoint Rounded(const QPointF& point) { return point.toPoint(); }

bool IsModifierKey(int key) {
    switch (key) {
        case Qt::Key_Shift:
        case Qt::Key_Control:
        case Qt::Key_Meta:
        case Qt::Key_Alt:
        case Qt::Key_AltGr:
        case Qt::Key_Super_L:
        case Qt::Key_Super_R:
        case Qt::Key_Hyper_L:
        case Qt::Key_Hyper_R:
        case Qt::Key_CapsLock:
        case Qt::Key_NumLock:
        case Qt::Key_ScrollLock:
            return true;
        default:
            return false;
    }
}

// The style sheet is used as a template: its %1 is replaced by the form's font family.
void SetMenuLook(QMenu* menu, const QString& style_sheet) {
    menu->setStyleSheet(style_sheet.arg(QString::fromLatin1(ToolsPanelForm::kFontFamily)));
}

}  // namespace

ToolsPanel::ToolsPanel(QWidget* parent, QTimer* activationTimer)
    : CloDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::X11BypassWindowManagerHint |
                            Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      form_(new ToolsPanelForm) {
    // setupUi creates the form's widgets, which every Setup step below uses.
    form_->setupUi(this);
    SetupButtons();
    // The panel takes the keyboard focus at times; the dialog must not snatch it back.
    if (activationTimer) activationTimer->blockSignals(true);
    // The done and share menus must exist before SetupShortcuts, which reads done_menu_ and
    // share_actions_.
    SetupDoneMenu();
    SetupShareMenu();
    // The colour button looks like a drop-down (its dialog opens below it) but has no menu.
    form_->but_demo_pen->SetDropDown(true);
    // Runs after setupUi so size() is the final fixed size of the panel.
    SetupMask();
    SetupShortcuts(done_menu_);
    // Last, because each tool tip shows the shortcut the button holds after SetupShortcuts.
    SetupToolTips();
}

// form_ is owned here; the widgets it set up are children of the panel.
ToolsPanel::~ToolsPanel() { delete form_; }

void ToolsPanel::SetupButtons() {
    ToolsPanelForm& f = *form_;
    // The order sets the shortcuts in SetupShortcuts: pencil is Ctrl+1, through to hide at Ctrl+8.
    tools_ = {f.but_draw_pencil, f.but_draw_arrow, f.but_ellipse, f.but_rect,
              f.but_line,        f.but_text,       f.but_number,  f.but_hide};

    connect(f.but_draw_pencil, &QAbstractButton::clicked, this, &ToolsPanel::CreatePancil);
    connect(f.but_draw_arrow, &QAbstractButton::clicked, this, &ToolsPanel::CreateArrow);
    connect(f.but_ellipse, &QAbstractButton::clicked, this, &ToolsPanel::CreateEllipse);
    connect(f.but_rect, &QAbstractButton::clicked, this, &ToolsPanel::CreateRect);
    connect(f.but_line, &QAbstractButton::clicked, this, &ToolsPanel::CreateLine);
    connect(f.but_text, &QAbstractButton::clicked, this, &ToolsPanel::CreateText);
    connect(f.but_number, &QAbstractButton::clicked, this, &ToolsPanel::CreateNumber);
    connect(f.but_hide, &QAbstractButton::clicked, this, &ToolsPanel::CreateBlur);
    connect(f.but_undo, &QAbstractButton::clicked, this, &ToolsPanel::Undo);
    connect(f.but_redo, &QAbstractButton::clicked, this, &ToolsPanel::Redo);

    // After the tool's own signal, so the editor has switched tools before the count and highlight.
    for (ToolInstrument* tool : tools_)
        connect(tool, &QAbstractButton::clicked, this, &ToolsPanel::OnActivateInstrument);
    connect(f.but_undo, &QAbstractButton::clicked, this, &ToolsPanel::OnActivateInstrument);
    connect(f.but_redo, &QAbstractButton::clicked, this, &ToolsPanel::OnActivateInstrument);

    connect(f.but_del, &QAbstractButton::clicked, this, &ToolsPanel::DeleteClicked);
    // sliderMoved comes only while the handle is dragged; valueChanged comes for every change of
    // the value.
    connect(f.sl_width, &QSlider::sliderMoved, this, &ToolsPanel::WidthChanging);
    connect(f.sl_width, &QSlider::valueChanged, this, &ToolsPanel::WidthChanged);
    connect(f.but_demo_pen, &QAbstractButton::clicked, this, &ToolsPanel::ChangeColor);
    connect(f.but_ok, &ToolButton::LeftClicked, this, &ToolsPanel::OnButFinishClicked);

    // The rectangle tool is the one highlighted when the panel opens.
    f.but_rect->SetActive(true);
    // The maximum is set before the width, so the first diameter is computed on the slider's
    // range.
    f.but_demo_pen->SetMaxWidth(f.sl_width->maximum());
    f.but_demo_pen->SetWidth(f.sl_width->value());
    connect(f.sl_width, &QSlider::sliderMoved, f.but_demo_pen, &DemoPen::SetWidth);
    connect(f.sl_width, &QSlider::valueChanged, f.but_demo_pen, &DemoPen::SetWidth);
    f.SetButtonIcons();
}

void ToolsPanel::SetupDoneMenu() {
    // Parented to the panel, which thus owns the menu.
    done_menu_ = new QMenu(this);
    connect(done_menu_->addAction(Tr("Save as...")), &QAction::triggered, this, &ToolsPanel::SaveToFile);
    connect(done_menu_->addAction(Tr("Copy image")), &QAction::triggered, this, &ToolsPanel::CopyToClipboard);
    done_menu_->addSeparator();
    // The action is connected to the ClickClose signal, so choosing Cancel emits it directly.
    connect(done_menu_->addAction(Tr("Cancel")), &QAction::triggered, this, &ToolsPanel::ClickClose);
    form_->but_ok->SetMenu(done_menu_);
    SetMenuLook(done_menu_, form_->but_ok->styleSheet());
}

void ToolsPanel::SetupShareMenu() {
    share_menu_ = new QMenu(this);
    // Every task id from ShareEmail to ShareReddit is tried; ids without a sharing target get no
    // entry.
    for (int task = utils::ShareEmail; task <= utils::ShareReddit; ++task) {
        const SharingTarget* target = FindSharingTarget(task);
        if (!target) continue;
        QAction* action = share_menu_->addAction(Tr(target->label));
        QIcon icon;
        const QString base = QString::fromLatin1(kPanelImageFolder) + QStringLiteral("ic_share_") +
                             QString::fromLatin1(target->icon_key);
        icon.addFile(base + QStringLiteral(".png"));
        // Both files go into one icon, and QIcon picks the one that fits the requested size.
        icon.addFile(base + QStringLiteral("@2x.png"));
        action->setIcon(icon);
        connect(action, &QAction::triggered, this, &ToolsPanel::OnPublicScreenshot);
        // The map from action to task is read by OnPublicScreenshot and by SetupShortcuts.
        share_actions_[action] = target->task;
    }
    SetMenuLook(share_menu_, form_->but_public->styleSheet());
    form_->but_public->SetMenu(share_menu_);
}

void ToolsPanel::SetupMask() {
    QBitmap mask(size());
    // Cleared bits are transparent; only what the rounded rectangle paints in color1 stays
    // visible, so the corners are cut away.
    mask.clear();
    QPainter painter(&mask);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::color1);
    painter.drawRoundedRect(QRectF(rect()), corner_radius_, corner_radius_, Qt::AbsoluteSize);
    painter.end();
    setMask(mask);
}

void ToolsPanel::BindButtonShortcut(QAbstractButton* button, const QKeySequence& key) {
    // The button's own shortcut works while the panel is the active window, the window shortcut
    // while the selection dialog is: only one of the two windows is active, so a key press clicks
    // once.
    button->setShortcut(key);
    // The window shortcut belongs to the parent widget, so it lives as long as that dialog.
    auto* shortcut = new QShortcut(key, parentWidget(), nullptr, nullptr, Qt::WindowShortcut);
    connect(shortcut, &QShortcut::activated, button, &QAbstractButton::click);
}

QShortcut* ToolsPanel::BindActionShortcut(QAction* action, const QKeySequence& key) {
    action->setShortcut(key);
    auto* shortcut = new QShortcut(key, parentWidget(), nullptr, nullptr, Qt::WindowShortcut);
    // Without auto-repeat, holding the key triggers the action once.
    shortcut->setAutoRepeat(false);
    connect(shortcut, &QShortcut::activated, action, &QAction::trigger);
    return shortcut;
}

void ToolsPanel::SetupShortcuts(QMenu* done_menu) {
    for (size_t i = 0; i < tools_.size(); ++i)
        BindButtonShortcut(tools_[i], QKeySequence(Qt::CTRL + Qt::Key_1 + static_cast<int>(i)));
    BindButtonShortcut(form_->but_ok->MainButton(), QKeySequence(Qt::CTRL + Qt::Key_Return));
    BindButtonShortcut(form_->but_undo, QKeySequence(QKeySequence::Undo));
    BindButtonShortcut(form_->but_redo, QKeySequence(QKeySequence::Redo));
    BindButtonShortcut(form_->but_del, QKeySequence(Qt::Key_Delete));
    // setShortcut keeps only the last key, so the button itself answers Backspace and its tool tip
    // shows Backspace, while both window shortcuts stay bound.
    BindButtonShortcut(form_->but_del, QKeySequence(Qt::Key_Backspace));

    // The separator counts as an action too, so Cancel is at index 3, not 2.
    const QList<QAction*> entries = done_menu->actions();
    BindActionShortcut(entries.at(0), QKeySequence(QKeySequence::Save));
    BindActionShortcut(entries.at(1), QKeySequence(Qt::CTRL + Qt::SHIFT + Qt::Key_C));
    // Shown beside "Cancel" only: Escape is the panel's and the dialog's own key.
    BindActionShortcut(entries.at(3), QKeySequence(Qt::Key_Escape))->setEnabled(false);

    for (const auto& entry : share_actions_) {
        const SharingTarget* target = FindSharingTarget(entry.second);
        // The target's shortcut text is parsed as a portable key sequence.
        if (target) BindActionShortcut(entry.first, QKeySequence(QString::fromLatin1(target->shortcut)));
    }
}

void ToolsPanel::SetupToolTips() {
    ToolsPanelForm& f = *form_;
    // The ToolButton's tip is copied to its main button, so the loop below finds a label there.
    f.but_ok->MainButton()->setToolTip(f.but_ok->toolTip());
    QAbstractButton* const buttons[] = {f.but_del,    f.but_ellipse, f.but_line,         f.but_rect,
                                        f.but_text,   f.but_draw_arrow, f.but_draw_pencil, f.but_hide,
                                        f.but_number, f.but_undo,    f.but_redo,         f.but_demo_pen,
                                        f.but_public, f.but_ok->MainButton()};
    for (QAbstractButton* button : buttons) {
        const QKeySequence key = button->shortcut();
        // Wraps the current tip text, so this must run only once; a second run would nest the
        // tables.
        button->setToolTip(key.isEmpty() ? OneCellToolTip(button->toolTip())
                                         : TwoCellToolTip(button->toolTip(), key.toString(QKeySequence::NativeText)));
    }
    f.sl_width->setToolTip(OneCellToolTip(f.sl_width->toolTip()));
}

void ToolsPanel::EnableDeleteAction(bool enable) { form_->but_del->setEnabled(enable); }

void ToolsPanel::OnUndoRedoChanged(int count_undo, int count_redo) {
    // Each button is enabled only while its stack is non-empty.
    form_->but_undo->setEnabled(count_undo != 0);
    form_->but_redo->setEnabled(count_redo != 0);
}

void ToolsPanel::SetColor(const QColor& color) {
    form_->but_demo_pen->SetColor(color);
    // Kept as the starting colour of the colour dialog in ChangeColor.
    current_color_ = color;
}

void ToolsPanel::SetWidth(int width) {
    SignalBlocker blocker(form_->sl_width);
    // With the slider's signals blocked, setValue reaches neither WidthChanged nor the demo pen's
    // slot, so the pen is updated here by hand.
    if (width != form_->sl_width->value()) {
        form_->sl_width->setValue(width);
        form_->but_demo_pen->SetWidth(width);
    }
}

void ToolsPanel::CheckRectangleTool() { form_->but_rect->setChecked(true); }

void ToolsPanel::SetNextChildFocus() {
    // The cycle holds the enabled tool buttons and the drop-down halves of split buttons, in child
    // order.
    std::vector<QWidget*> chain;
    for (QWidget* widget : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (!widget->isEnabled()) continue;
        if (qobject_cast<ToolInstrument*>(widget)) chain.push_back(widget);
        if (auto* split = qobject_cast<ToolButton*>(widget)) chain.push_back(split->DropDownButton());
    }
    if (chain.empty()) return;
    QWidget* focused = focusWidget();
    size_t next = 0;
    for (size_t i = 0; i < chain.size(); ++i) {
        // A split button's other half counts as the same stop, so focus on its main button moves
        // past its drop-down half.
        if (chain[i] == focused || (focused && chain[i]->parentWidget() != this &&
                                    focused->parentWidget() == chain[i]->parentWidget())) {
            // Wraps round: with three stops and the focus on the last, the first is next; with no
            // match the first is taken too.
            next = (i + 1) % chain.size();
            break;
        }
    }
    chain[next]->setFocus(Qt::TabFocusReason);
}

void ToolsPanel::EnterByKeyboard(bool forward) {
    QWidget* stop = this;
    // Walks the focus chain from the panel in the chosen direction until it comes back to the
    // panel; if no widget qualifies, nothing happens.
    do {
        stop = forward ? stop->nextInFocusChain() : stop->previousInFocusChain();
        if (stop != this && stop->window() == this && stop->isEnabled() && stop->isVisibleTo(this) &&
            (stop->focusPolicy() & Qt::TabFocus)) {
            // Set before the window is active: the activation hands the focus to it.
            stop->setFocus(Qt::TabFocusReason);
            activateWindow();
            raise();
            return;
        }
    } while (stop != this);
}

void ToolsPanel::OnActivateInstrument() {
    auto* sender_tool = qobject_cast<ToolInstrument*>(sender());
    // A direct call has no sending tool and does nothing.
    if (!sender_tool) return;
    VadezuZozode::Instance().Counter("dudaruvovivo_tool", 1, QStringToUtf8(sender_tool->objectName()));
    // Only the tool that sent the click stays highlighted.
    for (ToolInstrument* tool : tools_) tool->SetActive(tool == sender_tool);
}

void ToolsPanel::ChangeColor() {
    // Shown over the parent dialog when there is one; exec blocks until it closes.
    EditorDialog<QColorDialog> dialog(parentWidget() ? parentWidget() : this, this);
    dialog.setCurrentColor(current_color_);
    dialog.exec();
    const QColor color = dialog.selectedColor();
    // selectedColor is invalid when the dialog was cancelled, so the colour then stays as it was.
    if (!color.isValid()) return;
    SetColor(color);
    Q_EMIT ColorChanged(color);
}

// The main done button always finishes with the copy-link task.
void ToolsPanel::OnButFinishClicked() { Q_EMIT FinishClicked(utils::CopyLink); }

void ToolsPanel::OnPublicScreenshot() {
    auto* action = qobject_cast<QAction*>(sender());
    const auto it = share_actions_.find(action);
    // An action that is not in the share map is logged and ignored.
    if (it == share_actions_.end()) {
        LOG_ERROR << "Receive invalid signal.";
        return;
    }
    Q_EMIT FinishClicked(it->second);
}

void ToolsPanel::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    // Saves the press point on the screen and the window's position; a move then offsets the
    // window by the pointer's travel.
    drag_press_point_ = Rounded(event->screenPos());
    drag_start_ = pos();
}

void ToolsPanel::mouseMoveEvent(QMouseEvent* event) {
    // Without an earlier left press both are empty and the move is ignored.
    if (!drag_start_ || !drag_press_point_) return;
    // No clamping: the user may park the panel partly off the screen.
    move(*drag_start_ + (Rounded(event->screenPos()) - *drag_press_point_));
}

void ToolsPanel::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    drag_start_.reset();
    // Clearing both ends the drag, so later moves no longer shift the panel.
    drag_press_point_.reset();
}

void ToolsPanel::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        // Escape closes through the same signal as the Cancel entry, whose window shortcut is
        // disabled.
        Q_EMIT ClickClose();
        return;
    }
    if (event->key() == Qt::Key_Tab) {
        // Tab goes to the dialog's default handling and so moves focus within the panel.
        CloDialog::keyPressEvent(event);
        return;
    }
    // A modifier alone is the start of a combination meant here (Shift+Tab, Ctrl+Z): it keeps the
    // keyboard in the panel.
    if (IsModifierKey(event->key())) return;
    QWidget* dialog = parentWidget();
    if (!dialog) return;
    // The drawing surface is the dialog's: the key moves the focus back there and arrives as typed.
    dialog->setFocus(Qt::OtherFocusReason);
    // A copy is posted because the original event is gone after this handler returns; the posted
    // copy is processed later, on the dialog.
    QCoreApplication::postEvent(dialog, new QKeyEvent(event->type(), event->key(), event->modifiers(),
                                                      event->nativeScanCode(), event->nativeVirtualKey(),
                                                      event->nativeModifiers(), event->text(),
                                                      event->isAutoRepeat(), static_cast<ushort>(event->count())));
    // The dialog's window takes the keyboard once the copy is through: the key itself only moves
    // the keyboard there, and never fires one of the dialog's shortcuts on the way.
    QMetaObject::invokeMethod(dialog, [dialog] { dialog->activateWindow(); }, Qt::QueuedConnection);
}

}  // namespace dudaruvovivo
