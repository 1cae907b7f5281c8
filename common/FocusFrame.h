#pragma once

// A ring around whichever control of one window has the keyboard focus. Styles draw focus their
// own way or not at all (a check box or a tab bar may show nothing, and a style sheet that styles
// a control drops the style's focus mark), so the window draws one ring of its own above its
// widgets. It takes no mouse input and no focus.

#include <QColor>
#include <QPointer>
#include <QRect>
#include <QWidget>

class FocusFrame : public QWidget {
    Q_OBJECT
public:
    // `window` is the top-level widget whose controls get the ring; the frame is its child.
    FocusFrame(QWidget* window, const QColor& colour);

    // The rectangle, in the window's coordinates, that the ring goes around; empty while no
    // control of the window has the focus.
    QRect Around() const;

    // The part of a control that its ring goes around, in the control's coordinates: the current
    // tab of a tab bar, the box and text of a check box or radio button, else the whole control.
    static QRect FocusedPart(QWidget* control);

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Follow();
    void Watch(QWidget* control);

    QPointer<QWidget> window_;
    QPointer<QWidget> control_;
    QColor colour_;
};
