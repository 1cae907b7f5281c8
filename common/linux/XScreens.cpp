/*
 * Answers where windows and the pointer sit among several X screens, using the toolkit's X11
 * connection. The screen count comes from the connection's set-up data, and the other functions
 * check it first, so a display with one X screen costs no server request.
 */
#include "common/linux/XScreens.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <QX11Info>

#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

bool SeveralXScreens() {
    if (!QX11Info::isPlatformX11()) return false;
    Display* display = QX11Info::display();
    // Read from the connection's set-up data: no request.
    return display && ScreenCount(display) > 1;
}

bool PointerOnWindowsXScreen(QWindow* window) {
    if (!window || !SeveralXScreens()) return true;
    xcb_connection_t* connection = QX11Info::connection();
    const auto id = static_cast<xcb_window_t>(window->winId());
    std::unique_ptr<xcb_query_pointer_reply_t, decltype(&std::free)> reply(
        xcb_query_pointer_reply(connection, xcb_query_pointer(connection, id), nullptr), &std::free);
    // The server answers for the window's own screen; same_screen says whether the pointer is there.
    return reply && reply->same_screen;
}

void CreateOnXScreen(QWidget* window, QScreen* on) {
    QScreen* primary = QGuiApplication::primaryScreen();
    // A target whose virtual siblings include the primary is on the default X screen, so nothing
    // is moved.
    if (!window || !on || !primary || on->virtualSiblings().contains(primary)) return;
    // Makes the native window exist so that windowHandle returns it.
    window->winId();
    QWindow* native = window->windowHandle();
    if (native && !native->screen()->virtualSiblings().contains(on)) native->setScreen(on);
}
