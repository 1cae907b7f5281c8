#pragma once

// The full-screen windows that area captures show their still in, one per screen. A capture's
// selection dialog lives in one of them as its only child; the window shows and hides with it.
// When the capture ends the window is kept, hidden, so that the next capture of a series draws
// into a window and a buffer that both this process and the X server have mapped already: a new
// full-screen window costs the page faults of its buffer on both sides (about 70 ms at 3840x2160
// on a virtual machine). Windows left free are dropped a while after the last capture ended, so
// that a program idle in the tray holds no screen-sized buffer.

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QTimer>
#include <QWidget>

class QScreen;

#include <vector>

namespace dudaruvovivo {

class OverlayWindows : public QObject {
    Q_OBJECT
public:
    // `keep_ms`: how long windows stay after the last one was left.
    explicit OverlayWindows(int keep_ms, QObject* parent = nullptr);
    ~OverlayWindows() override;

    // A hidden window without content for `screen` (its geometry, in the toolkit's coordinates):
    // a kept one that has settled after its last capture (half a second), else a new one. It stays this keeper's: the content is the
    // selection dialog made with it as parent.
    // `on`, when given, is the toolkit's screen the window is for: the screens of several X screens
    // share their geometries, and a window must be made on its own screen's root.
    QWidget* Take(const QRect& screen, QScreen* on = nullptr);
    // Windows kept or in use; for tests.
    int Count() const;
    // Whether Take would give a kept window for `screen`; for tests.
    bool Reusable(const QRect& screen, QScreen* on = nullptr) const;

private:
    class Window;
    // A settled window for `screen`, or null.
    Window* Kept(const QRect& screen, QScreen* on) const;
    // Called by a window whose content went.
    void Left();
    void DropFree();

    std::vector<QPointer<Window>> windows_;
    QTimer drop_timer_;
};

}  // namespace dudaruvovivo
