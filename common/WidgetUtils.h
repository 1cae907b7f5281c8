#pragma once

// Small helpers the dialogs share.

#include <QObject>

#include <vector>

class QEvent;
class QLabel;
class QMessageBox;
class QString;
class QWidget;

namespace widget_utils {

// Gives every widget below `root`, at any depth, the font "Ubuntu" 10; `root` keeps its own.
void SetFontRecursive(QObject* root);

// Sizes a label to its text on one line; a text wider than max_width wraps at that width onto as
// many lines as it needs, and the label is then as wide as its widest line. Measured with the font the label really has, which may be a wider one
// standing in for the font the form names.
void FitLabelToText(QLabel* label, int max_width);

// Makes a message box wide enough for the window manager to show its whole title (title bars
// elide a title that is wider than the narrow box a short text makes), and rings its focused
// button. Call it once the box's texts and icon are set: setting them rebuilds the box's layout.
void FitMessageBox(QMessageBox* box);

// A modal warning box with one OK button over `parent`, fitted as above; returns when dismissed.
void ShowWarningBox(QWidget* parent, const QString& title, const QString& text);

// Gives every push button below `root` that the style draws (no style sheet of its own) at least
// the width of its text plus the style's button margin and frame on each side: the style's own
// size hint leaves only half a margin on either side, and a longer text then touches the frame.
// Called again after the texts change language.
void FitButtonsToText(QWidget* root);

// setEnabled(enabled) on each widget, in order.
void SetWidgetsEnabled(const std::vector<QWidget*>& widgets, bool enabled);

// Turns the focus changes of the watched object into signals. It is the watched object's child and
// event filter, and never consumes an event.
class FocusWatcher : public QObject {
    Q_OBJECT
public:
    explicit FocusWatcher(QObject* watched);

Q_SIGNALS:
    // Once control is back in the event loop, after the widget has handled the change itself.
    void AfterFocusChanged();
    void FocusChanged(bool in);
    void FocusIn();
    void FocusOut();

public Q_SLOTS:
    void EmitAfterFocusChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

// Emits ClickedLeft for every press of the left mouse button on the watched object (a double click
// counts once: its second press arrives as a double-click event). Never consumes an event.
class ClickWatcher : public QObject {
    Q_OBJECT
public:
    explicit ClickWatcher(QObject* watched);

Q_SIGNALS:
    void ClickedLeft();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace widget_utils
