#pragma once

// Small helpers the dialogs share.

#include <QObject>

#include <vector>

class QEvent;
class QLabel;
class QWidget;

namespace widget_utils {

// Gives every widget below `root`, at any depth, the font "Ubuntu" 10; `root` keeps its own.
void SetFontRecursive(QObject* root);

// Sizes a label to its text on one line; a text wider than max_width wraps at that width onto as
// many lines as it needs. Measured with the font the label really has, which may be a wider one
// standing in for the font the form names.
void FitLabelToText(QLabel* label, int max_width);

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
