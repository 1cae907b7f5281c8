#include "common/linux/WindowActivation.h"

#include <QWindow>
#include <QX11Info>

void ActivateWindowNow(QWindow* window) {
    if (!window) return;
    // One round trip to the server for its time; the toolkit stamps the request with it.
    if (QX11Info::isPlatformX11()) QX11Info::setAppTime(QX11Info::getTimestamp());
    window->requestActivate();
}
