#pragma once

// A line edit that takes no typed text but captures one key combination, and the coordination of
// the rows (label and edit) of a page of such edits.

#include "common/Hotkeys.h"

#include <QLineEdit>
#include <QObject>
#include <QPalette>
#include <QString>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class HotkeyEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit HotkeyEdit(QWidget* parent = nullptr);

    // True when the hotkey was taken (an empty one always is); a refused one changes nothing.
    bool SetHotkey(const HotkeyInfo& hotkey);
    HotkeyInfo GetHotkey() const { return hotkey_; }
    bool IsChanged() const { return changed_; }
    void ResetChanged() { changed_ = false; }
    // Shows its text again in the current language.
    void Retranslate();

Q_SIGNALS:
    void HotkeyChanged(HotkeyInfo old_hotkey, HotkeyInfo new_hotkey);
    void ReturnClicked();
    void ForbiddenHotkeyEntered();

public Q_SLOTS:
    void ClearSelection();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    // The display text of the hotkey, or the placeholder when it is empty.
    void ShowHotkey();

    std::string placeholder_text_ = "Not set";
    bool changed_ = false;
    HotkeyInfo hotkey_;
};

struct HotkeyEditLineStyle {
    QString edit_normal;
    QString edit_empty_focused;
    QString edit_empty;
    QString edit_selected;
    QString edit_selected_focused;
    QString label_normal;
    QString label_selected;
    bool select_text_on_focus = false;
    bool unfocus_on_change = false;
    bool unfocus_on_return = false;
    bool read_only_when_empty = false;
    bool editable = true;
    bool focus_on_select = false;
};

QString MakeHighlightStyleSheet(const QPalette& palette);
std::shared_ptr<HotkeyEditLineStyle> MakeHotkeyEditLineStyle(const QPalette& palette);
std::shared_ptr<HotkeyEditLineStyle> MakeFramedHotkeyEditLineStyle(const QPalette& palette);
std::shared_ptr<HotkeyEditLineStyle> MakePlainHotkeyEditLineStyle();

struct HotkeyEditLine {
    HotkeyEdit* edit = nullptr;
    QWidget* label = nullptr;
    HotkeyEditLineStyle* style = nullptr;
    bool focused = false;
    int32_t id = 0;
    bool selected = false;

    void SetSelected(bool selected);
    void Restyle();
};

class HotkeyEditLines : public QObject {
    Q_OBJECT
public:
    explicit HotkeyEditLines(QObject* parent = nullptr);

    void SetLineStyle(std::shared_ptr<HotkeyEditLineStyle> style);
    void AddLine(int id, HotkeyEdit* edit, QWidget* label);
    void SelectLine(size_t index);
    const std::vector<HotkeyEditLine>& Lines() const { return lines_; }

Q_SIGNALS:
    void FocusChanged(bool focused);

private:
    std::vector<HotkeyEditLine> lines_;
    std::shared_ptr<HotkeyEditLineStyle> style_;
};
