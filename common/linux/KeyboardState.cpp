/*
 * Opens its own connection to the default display for one query, reads the core keyboard's
 * indicators through XKB, and closes the connection before answering.
 */
#include "common/linux/KeyboardState.h"

#include "common/Logger.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

bool IsCapsLockOn() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        LOG_ERROR << "Failed to get caps state.";
        return false;
    }
    unsigned int state = 0;
    // Bit 0 of the core keyboard's indicators is Caps Lock.
    const bool on = XkbGetIndicatorState(display, XkbUseCoreKbd, &state) == Success && (state & 1u) != 0;
    XCloseDisplay(display);
    return on;
}
