#include "common/linux/FixedSizeWindowHints.h"

#include <QEvent>
#include <QWidget>
#include <QX11Info>

#include <X11/Xlib.h>

namespace {

// The Motif window-manager hints, as window managers read them.
const long kHintsFunctions = 1L << 0;
const long kHintsDecorations = 1L << 1;
const long kFunctionMove = 1L << 2;
const long kFunctionMinimise = 1L << 3;
const long kFunctionClose = 1L << 5;
const long kDecorationBorder = 1L << 1;
const long kDecorationTitle = 1L << 3;
const long kDecorationMenu = 1L << 4;
const long kDecorationMinimise = 1L << 5;

}  // namespace

FixedSizeWindowHints::FixedSizeWindowHints(QWidget* window) : QObject(window) { window->installEventFilter(this); }

void FixedSizeWindowHints::Apply(QWidget* window) {
    if (window) new FixedSizeWindowHints(window);
}

FixedSizeWindowHints::MotifHints FixedSizeWindowHints::HintsFor(bool minimise) {
    MotifHints hints{kHintsFunctions | kHintsDecorations, kFunctionMove | kFunctionClose,
                     kDecorationBorder | kDecorationTitle | kDecorationMenu, 0, 0};
    if (minimise) {
        hints.functions |= kFunctionMinimise;
        hints.decorations |= kDecorationMinimise;
    }
    return hints;
}

bool FixedSizeWindowHints::eventFilter(QObject* watched, QEvent* event) {
    // The show event comes after the native window is made and before it is mapped, so the
    // window manager reads these hints, not Qt's, when it takes the window on.
    if (event->type() == QEvent::Show && watched == parent()) Write(static_cast<QWidget*>(watched));
    return QObject::eventFilter(watched, event);
}

void FixedSizeWindowHints::Write(QWidget* window) const {
    if (!QX11Info::isPlatformX11() || !window->isWindow()) return;
    Display* display = QX11Info::display();
    if (!display) return;
    const MotifHints hints = HintsFor(window->windowFlags() & Qt::WindowMinimizeButtonHint);
    const long words[5] = {hints.flags, hints.functions, hints.decorations, hints.input_mode, hints.status};
    const Atom atom = XInternAtom(display, "_MOTIF_WM_HINTS", False);
    XChangeProperty(display, static_cast<Window>(window->winId()), atom, atom, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(words), 5);
    XFlush(display);
}
