#pragma once

// A dialog of fixed size tells the X window manager that it can be moved and closed but neither
// resized nor maximised. Qt's own hints offer resizing to every titled window, whatever its size
// limits, and window managers then draw a maximise button that does nothing.

#include <QObject>

class QWidget;

class FixedSizeWindowHints : public QObject {
public:
    // From now on, each time `window` is about to be shown its hints say so. The object is the
    // window's child. Without an X11 display nothing is written.
    static void Apply(QWidget* window);

    // The five words of the _MOTIF_WM_HINTS property for a fixed-size window; `minimise` keeps
    // the minimise function and button.
    struct MotifHints {
        long flags, functions, decorations, input_mode, status;
    };
    static MotifHints HintsFor(bool minimise);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit FixedSizeWindowHints(QWidget* window);
    void Write(QWidget* window) const;
};
