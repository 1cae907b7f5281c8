/*
 * HotkeyEdit turns each key press into a HotkeyInfo, checks it with IsAllowedHotkey and shows its
 * text; while focused it shows a prompt instead. HotkeyEditLines ties each edit to its label,
 * shares one style among the rows, and keeps at most one row selected. Restyle picks each edit's
 * style sheet and read-only state from emptiness, focus and selection. The lambdas reach a row
 * through its index in lines_, so rows must keep their positions.
 */
#include "common/HotkeyEdit.h"

#include "common/CloudUtils.h"
#include "common/WidgetUtils.h"
#include "common/linux/NativeHotkeys.h"

#include <QKeyEvent>
#include <QTimer>

namespace {

// Shown while the edit waits for a combination.
const char kPrompt[] = "Create...";

// Shifted combinations of these keys keep their key code; other shifted keys go through
// ShiftedDigitToDigit.
bool IsDigitLetterOrFunctionKey(int key) {
    return (key >= Qt::Key_0 && key <= Qt::Key_9) || (key >= Qt::Key_A && key <= Qt::Key_Z) ||
           (key >= Qt::Key_F1 && key <= Qt::Key_F12);
}

}  // namespace

HotkeyEdit::HotkeyEdit(QWidget* parent) : QLineEdit(parent) {}

void HotkeyEdit::ClearSelection() { deselect(); }

bool HotkeyEdit::SetHotkey(const HotkeyInfo& hotkey) {
    // Clearing is always accepted, even when the edit was already empty.
    if (hotkey.IsEmpty()) {
        // Emptying a row stays a change until the page applies it: a second Backspace, or the
        // focus leaving the row, must not drop the mark while the old hotkey still works.
        const HotkeyInfo old = hotkey_;
        hotkey_ = HotkeyInfo();
        ShowHotkey();
        if (!old.IsEmpty()) {
            changed_ = true;
            Q_EMIT HotkeyChanged(old, hotkey);
        }
        return true;
    }
    // A refused combination leaves the old hotkey and its text in place.
    if (!IsAllowedHotkey(hotkey)) {
        Q_EMIT ForbiddenHotkeyEntered();
        return false;
    }
    const HotkeyInfo old = hotkey_;
    hotkey_ = hotkey;
    ShowHotkey();
    // Compared through the stored text, the form the settings keep.
    if (old.ToStoredString() != hotkey_.ToStoredString()) {
        changed_ = true;
        Q_EMIT HotkeyChanged(old, hotkey_);
    }
    return true;
}

void HotkeyEdit::ShowHotkey() {
    // Translated at display time, so Retranslate can show it in a new language.
    setText(hotkey_.IsEmpty() ? tr(placeholder_text_.c_str()) : Utf8ToQString(HotkeyToString(hotkey_)));
}

void HotkeyEdit::Retranslate() {
    if (hasFocus())
        setText(tr(kPrompt));
    else
        ShowHotkey();
}

void HotkeyEdit::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    switch (key) {
        case Qt::Key_Backspace:
        case Qt::Key_Delete:
            SetHotkey(HotkeyInfo());
            return;
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Escape:
            // Escape ends the capture like Return and leaves the hotkey unchanged.
            Q_EMIT ReturnClicked();
            return;
        case Qt::Key_Shift:
        case Qt::Key_Control:
        case Qt::Key_Meta:
        case Qt::Key_Alt:
            // A lone modifier is ignored so that the edit waits for the key completing the
            // combination.
            return;
        default:
            break;
    }
    HotkeyInfo hotkey(key, static_cast<int32_t>(event->modifiers()));
    if ((event->modifiers() & Qt::ShiftModifier) && !IsDigitLetterOrFunctionKey(key))
        hotkey.key = NativeHotkeys::ShiftedDigitToDigit(key);
    // Any accepted press marks the edit changed, even one that repeats the current hotkey.
    if (SetHotkey(hotkey)) changed_ = true;
}

void HotkeyEdit::focusInEvent(QFocusEvent* event) {
    QLineEdit::focusInEvent(event);
    setText(tr(kPrompt));
}

void HotkeyEdit::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
    // Re-setting the current hotkey replaces the prompt with its text; the stored text is equal,
    // so no signal is sent.
    SetHotkey(hotkey_);
}

QString MakeHighlightStyleSheet(const QPalette& palette) {
    return QStringLiteral("QLabel:enabled, QLineEdit:enabled {color: %1; background: %2;}")
        .arg(palette.color(QPalette::HighlightedText).name(), palette.color(QPalette::Highlight).name());
}

std::shared_ptr<HotkeyEditLineStyle> MakeHotkeyEditLineStyle(const QPalette& palette) {
    auto style = std::make_shared<HotkeyEditLineStyle>();
    const QString h = MakeHighlightStyleSheet(palette);
    style->edit_empty_focused = h;
    style->edit_selected = h;
    style->edit_selected_focused = h;
    style->label_selected = h;
    style->read_only_when_empty = true;
    // Never editable, so the edit is read-only in every state; rows take the focus when selected.
    style->editable = false;
    style->focus_on_select = true;
    return style;
}

std::shared_ptr<HotkeyEditLineStyle> MakeFramedHotkeyEditLineStyle(const QPalette& palette) {
    auto style = std::make_shared<HotkeyEditLineStyle>();
    const QString h = MakeHighlightStyleSheet(palette);
    // The grey frame shows only on an empty, unfocused edit.
    style->edit_empty = QStringLiteral("border: 1px solid gray; border-radius: 4px; color: gray;");
    style->edit_selected = h;
    style->label_selected = h;
    style->select_text_on_focus = true;
    style->unfocus_on_change = true;
    style->unfocus_on_return = true;
    style->read_only_when_empty = true;
    style->editable = true;
    return style;
}

std::shared_ptr<HotkeyEditLineStyle> MakePlainHotkeyEditLineStyle() {
    auto style = std::make_shared<HotkeyEditLineStyle>();
    style->select_text_on_focus = true;
    style->editable = true;
    return style;
}

void HotkeyEditLine::SetSelected(bool value) {
    // Nothing is restyled or refocused when the state does not change.
    if (selected == value) return;
    selected = value;
    if (selected) {
        if (style->focus_on_select) edit->setFocus(Qt::OtherFocusReason);
        label->setStyleSheet(style->label_selected);
    } else {
        // A deselected row always loses the focus, which ends any capture in it.
        edit->clearFocus();
        label->setStyleSheet(style->label_normal);
    }
    Restyle();
}

void HotkeyEditLine::Restyle() {
    QString sheet;
    bool read_only = !style->editable;
    if (edit->GetHotkey().IsEmpty()) {
        if (focused) {
            sheet = style->edit_empty_focused;
        } else {
            sheet = style->edit_empty;
            // An empty edit becomes read-only only while it lacks the focus, so the focused row
            // can still take a key.
            if (style->read_only_when_empty) read_only = true;
        }
    } else if (!selected) {
        sheet = style->edit_normal;
    } else {
        sheet = focused ? style->edit_selected_focused : style->edit_selected;
    }
    edit->setReadOnly(read_only);
    // Setting a style sheet makes Qt restyle the widget, so an equal sheet is not set again.
    if (edit->styleSheet() != sheet) edit->setStyleSheet(sheet);
}

HotkeyEditLines::HotkeyEditLines(QObject* parent) : QObject(parent) {}

void HotkeyEditLines::SetLineStyle(std::shared_ptr<HotkeyEditLineStyle> style) { style_ = std::move(style); }

void HotkeyEditLines::AddLine(int id, HotkeyEdit* edit, QWidget* label) {
    // Rows added before any SetLineStyle get the plain style.
    if (!style_) style_ = MakePlainHotkeyEditLineStyle();
    HotkeyEditLine line;
    line.edit = edit;
    line.label = label;
    line.style = style_.get();
    line.id = id;
    lines_.push_back(line);
    // Each lambda keeps this index, not a pointer to the row, since push_back may move the rows.
    const size_t i = lines_.size() - 1;
    auto* focus = new widget_utils::FocusWatcher(edit);
    auto* click = new widget_utils::ClickWatcher(label);
    connect(focus, &widget_utils::FocusWatcher::FocusIn, this, [this, i] { SelectLine(i); });
    connect(click, &widget_utils::ClickWatcher::ClickedLeft, this, [this, i] {
        SelectLine(i);
        // A row can be selected without the keyboard (at the dialog's opening, or after another
        // control took the focus): the click on its label is meant for its edit all the same.
        HotkeyEditLine& row = lines_[i];
        if (row.style->focus_on_select && !row.edit->hasFocus()) row.edit->setFocus(Qt::MouseFocusReason);
    });
    // These connections follow the style held when the row is added.
    if (style_->unfocus_on_return) connect(edit, &HotkeyEdit::ReturnClicked, edit, [edit] { edit->clearFocus(); });
    if (style_->unfocus_on_change) connect(edit, &HotkeyEdit::HotkeyChanged, edit, [edit] { edit->clearFocus(); });
    connect(focus, &widget_utils::FocusWatcher::FocusChanged, this, [this, i](bool in) {
        HotkeyEditLine& row = lines_[i];
        row.focused = in;
        if (style_->select_text_on_focus) {
            if (in)
                QTimer::singleShot(0, row.edit, &QLineEdit::selectAll);
            else
                QTimer::singleShot(0, row.edit, &HotkeyEdit::ClearSelection);
        }
        row.Restyle();
    });
    // Restyle below refines this for an empty edit.
    edit->setReadOnly(!style_->editable);
    // A hotkey change alters the text, so the empty and filled sheets switch here.
    connect(edit, &QLineEdit::textChanged, this, [this, i] { lines_[i].Restyle(); });
    lines_[i].Restyle();
    connect(focus, &widget_utils::FocusWatcher::FocusChanged, this, &HotkeyEditLines::FocusChanged);
}

void HotkeyEditLines::SelectLine(size_t index) {
    // An index past the end deselects every row.
    for (size_t i = 0; i < lines_.size(); ++i) lines_[i].SetSelected(i == index);
}
