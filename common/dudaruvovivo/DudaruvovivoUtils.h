#pragma once

// The raw images of the three capture kinds, the screenshot file name, and two small helpers of
// the editor. GUI thread only; nothing here keeps state between calls.

#include <QImage>
#include <QPixmap>
#include <QPoint>
#include <QRect>
#include <QSize>

#include <ctime>
#include <string>
#include <utility>
#include <vector>

class QGraphicsEffect;
class QMenu;
class QScreen;
class QWidget;

// Every screen grabbed at its full device resolution and placed side by side, top-aligned,
// whatever the real arrangement.
QPixmap GrabAllScreens();

// One grab per screen, keyed by the top-left corner of the screen's geometry, stitched as
// GrabAllScreens places them: ordered by x, for equal x the larger y first; the space below a
// shorter grab stays transparent. A later grab with the same corner as an earlier one replaces it.
// Grabs are placed in device pixels whatever their device pixel ratio.
QPixmap StitchScreenGrabs(const std::vector<std::pair<QPoint, QPixmap>>& grabs);

// An area of the desktop (desktop coordinates), or the whole primary screen for an invalid area,
// at the device resolution of the screen that holds it (the pixmap carries that screen's device
// pixel ratio). Null on failure.
QPixmap GrabPrimaryScreen(QRect area = QRect());

// An area of the given screen (in that screen's desktop coordinates; an invalid area or one outside
// it gives the whole screen) at its device resolution. Unlike GrabPrimaryScreen it needs no point
// to find the screen: the screens of different X screens all start at (0, 0). Null on failure.
QPixmap GrabScreenArea(QScreen* screen, QRect area);

// The focused top-level window as the screen shows it; false with *pixmap untouched on failure.
bool GrabActiveWindow(QPixmap* pixmap);

// Opens the menu modally under its anchor, its right edge 4 px inside the anchor's, or above the
// anchor when there is no room below.
void ShowMenuBelow(QMenu* menu, QWidget* anchor);
// Where ShowMenuBelow puts a menu of menu_size for an anchor at anchor_top_left (global) of
// anchor_size, on a screen screen_height high.
QPoint MenuPositionBelow(const QPoint& anchor_top_left, const QSize& anchor_size, const QSize& menu_size,
                         int screen_height);

// The image with the effect rendered over it, grown by margin on every side. Takes ownership of
// the effect unless the image is null.
QImage ApplyEffectToImage(const QImage& image, QGraphicsEffect* effect, int margin);

// "img-YYYY-MM-DD-hh-mm-ss" from the local time; never throws.
std::string GenerateScreenshotName();
// The same name for a calendar time; out-of-range fields (a leap second 60) roll over.
std::string FormatScreenshotName(const std::tm& local_time);

// Seam for tests: the clock that GenerateScreenshotName reads (null restores time()).
using ScreenshotClock = std::time_t (*)();
void SetScreenshotClockForTest(ScreenshotClock clock);
