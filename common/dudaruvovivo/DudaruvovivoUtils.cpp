#include "common/dudaruvovivo/DudaruvovivoUtils.h"

#include "common/BalloonTips.h"
#include "common/CloudUtils.h"
#include "common/Logger.h"
#include "common/linux/DudaruvovivoUtilsNative.h"
#include "common/linux/ScreenGrabNative.h"
#include "common/linux/XScreens.h"

#include <QApplication>
#include <QGraphicsEffect>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QGuiApplication>
#include <QMenu>
#include <QPainter>
#include <QRegion>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <QtMath>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <map>

namespace {

// Left to right; in one column the lower screen first.
struct ScreenCornerOrder {
    bool operator()(const QPoint& a, const QPoint& b) const {
        if (a.x() != b.x()) return a.x() < b.x();
        return a.y() > b.y();
    }
};

std::atomic<ScreenshotClock> g_screenshot_clock{nullptr};

}  // namespace

QPixmap StitchScreenGrabs(const std::vector<std::pair<QPoint, QPixmap>>& grabs) {
    std::map<QPoint, QPixmap, ScreenCornerOrder> by_corner;
    for (const auto& grab : grabs) by_corner[grab.first] = grab.second;

    // Measured over the grabs that are placed, so that two screens sharing a corner (mirrored
    // outputs) leave no empty strip on the right. Sizes are device pixels: screens of different
    // scale each keep their full resolution.
    int total_width = 0;
    int max_height = 0;
    int min_height = std::numeric_limits<int>::max();
    for (const auto& entry : by_corner) {
        total_width += entry.second.width();
        max_height = std::max(max_height, entry.second.height());
        min_height = std::min(min_height, entry.second.height());
    }
    // One screen is the picture itself: a copy would cost a frame's worth of memory and time.
    if (by_corner.size() == 1) return by_corner.begin()->second;

    QPixmap result(total_width, max_height);
    if (result.isNull()) return result;
    // Only the strip below a shorter screen needs an alpha channel; an opaque picture encodes
    // faster and smaller.
    result.fill(min_height < max_height ? QColor(0, 0, 0, 0) : QColor(Qt::black));
    QPainter painter(&result);
    int x = 0;
    for (const auto& entry : by_corner) {
        // Drawn pixel for pixel: a grab of a scaled screen would otherwise be shrunk to its
        // logical size.
        const QPixmap& grab = entry.second;
        painter.drawPixmap(QRect(x, 0, grab.width(), grab.height()), grab, grab.rect());
        x += grab.width();
    }
    return result;
}

namespace {

// A screen's rectangle in device pixels: a scaled screen keeps its top-left corner in both spaces.
QRect DeviceGeometry(const QScreen* screen) {
    const QRect g = screen->geometry();
    const qreal factor = screen->devicePixelRatio();
    return QRect(g.topLeft(), QSize(qRound(g.width() * factor), qRound(g.height() * factor)));
}

// The area (logical desktop pixels) on the screen, at the screen's device resolution; only the
// offset from the screen's corner is scaled. Through shared memory where the display allows it
// and the screen is on the default X screen (whose root that grab reads), else through
// QScreen::grabWindow, which takes the rectangle in logical pixels relative to the screen's corner,
// reads that screen's own root and fetches it through the socket. `opaque` as for
// GrabRootAreaShared.
QPixmap GrabOfScreen(QScreen* screen, const QRect& desktop_area, bool opaque) {
    const QRect g = screen->geometry();
    const qreal factor = screen->devicePixelRatio();
    const QPoint offset = desktop_area.topLeft() - g.topLeft();
    const QRect device_area(g.topLeft() + QPoint(qRound(offset.x() * factor), qRound(offset.y() * factor)),
                            QSize(qRound(desktop_area.width() * factor), qRound(desktop_area.height() * factor)));
    const QList<QScreen*> siblings = screen->virtualSiblings();
    QImage shared;
    if (siblings.contains(QGuiApplication::primaryScreen())) shared = utils::GrabRootAreaShared(device_area, opaque);
    if (!shared.isNull()) {
        // Where no head shows the root (a corner of heads of different sizes) the server writes
        // nothing: the segment would show an earlier grab there. Black, as the socket gives.
        QRegion uncovered(device_area);
        for (const QScreen* sibling : siblings) uncovered -= DeviceGeometry(sibling);
        for (const QRect& part : uncovered) {
            const QRect local = part.translated(-device_area.topLeft());
            for (int y = local.top(); y <= local.bottom(); ++y) {
                auto* row = reinterpret_cast<uint32_t*>(shared.scanLine(y));
                std::fill(row + local.left(), row + local.right() + 1, 0xff000000u);
            }
        }
        shared.setDevicePixelRatio(factor);
        return QPixmap::fromImage(std::move(shared));
    }
    return screen->grabWindow(0, offset.x(), offset.y(), desktop_area.width(), desktop_area.height());
}

// What this process's windows show under `shape` (global, logical pixels) is painted now, on the
// connection that has just taken the balloon down, so that the server draws it over what the
// balloon left: the server's word to paint it would wait for this thread, which grabs next. Only
// that part, as the server's word would ask: a large window (the editor with its picture) is not
// painted whole.
void PaintOwnWindowsUnder(const QRegion& shape) {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (!widget->isVisible()) continue;
        const QPoint corner = widget->mapToGlobal(QPoint(0, 0));
        const QRegion under = shape.intersected(QRect(corner, widget->size())).translated(-corner);
        if (!under.isEmpty()) widget->repaint(under);
    }
}

// A balloon of this program is no part of what the user captures, as its overlay windows are not:
// it goes before the grab, the program's own windows under it are painted again, and the grab
// waits until what it covered of other programs' windows is drawn again. Nothing is waited for
// when none is up.
void HideOwnBalloon() {
    QWidget* tip = balloon_tips::Visible();
    if (!tip) return;
    const QRect frame = tip->frameGeometry();
    const qreal factor = tip->devicePixelRatioF();
    // Mapped as a grab maps its area: the balloon's screen keeps its corner, only the offset from
    // it scales; rounded outwards, so that all it covered is watched.
    const QPoint corner = tip->screen()->geometry().topLeft();
    const QPoint offset = frame.topLeft() - corner;
    const QRect area(corner + QPoint(qFloor(offset.x() * factor), qFloor(offset.y() * factor)),
                     corner + QPoint(qCeil((offset.x() + frame.width()) * factor) - 1,
                                     qCeil((offset.y() + frame.height()) * factor) - 1));
    // The window on screen is its window handle's: the widget's own id can name an earlier one.
    const QWindow* handle = tip->windowHandle();
    const unsigned long window = static_cast<unsigned long>(handle ? handle->winId() : tip->internalWinId());
    // What it covers: its rectangle less what its mask cuts away.
    const QRegion shape = tip->mask().isEmpty() ? QRegion(frame) : tip->mask().translated(tip->mapToGlobal(QPoint(0, 0)));
    utils::SettleHiddenWindows(area, {window}, [shape] {
        balloon_tips::CloseVisible();
        PaintOwnWindowsUnder(shape);
    });
}

}  // namespace

QPixmap GrabAllScreens() {
    HideOwnBalloon();
    std::vector<std::pair<QPoint, QPixmap>> grabs;
    const QList<QScreen*> screens = QGuiApplication::screens();
    // One screen's grab goes to the encoder as it is, which writes RGB and never reads the fourth
    // byte; several are painted onto a picture that may have alpha.
    for (QScreen* screen : screens) {
        grabs.emplace_back(screen->geometry().topLeft(), GrabOfScreen(screen, screen->geometry(), screens.size() > 1));
    }
    return StitchScreenGrabs(grabs);
}

QPixmap GrabPrimaryScreen(QRect area) {
    HideOwnBalloon();
    QPixmap result;
    const int screen_count = QGuiApplication::screens().size();
    if (screen_count < 1) {
        LOG_ERROR << "Invalid screens count.";
        return result;
    }
    QScreen* primary = QGuiApplication::primaryScreen();
    if (!primary) {
        LOG_ERROR << "Failed to get primary screen.";
        return result;
    }
    const QRect g = primary->geometry();
    // With several screens the root window spans them all, so an area on another screen is
    // grabbed as it is; a single screen clips the area to itself.
    if (area.isValid() && screen_count == 1) area = area.intersected(g);
    if (!area.isValid()) area = g;
    // An area on another screen is taken through that screen, so that it comes at that screen's
    // own scale.
    QScreen* screen = screen_count > 1 ? QGuiApplication::screenAt(area.center()) : nullptr;
    return GrabOfScreen(screen ? screen : primary, area, true);
}

QPixmap GrabScreenArea(QScreen* screen, QRect area) {
    if (!screen) return GrabPrimaryScreen(area);
    HideOwnBalloon();
    const QRect g = screen->geometry();
    area = area.intersected(g);
    if (!area.isValid()) area = g;
    return GrabOfScreen(screen, area, true);
}

bool GrabActiveWindow(QPixmap* pixmap) {
    HideOwnBalloon();
    return utils::GetActiveWindowPixmapNative(pixmap);
}

QPoint MenuPositionBelow(const QPoint& anchor_top_left, const QSize& anchor_size, const QSize& menu_size,
                         int screen_height) {
    const int x = anchor_top_left.x() + anchor_size.width() - menu_size.width() - 4;
    const int below = anchor_top_left.y() + anchor_size.height();
    const int y = below + menu_size.height() <= screen_height ? below : anchor_top_left.y() - menu_size.height();
    return QPoint(x, y);
}

void ShowMenuBelow(QMenu* menu, QWidget* anchor) {
    if (!menu || !anchor) return;
    // The anchor's screen: on another X screen than the default one, the menu must be made there,
    // for the toolkit would place it by its point on the first screen that holds that point.
    const QWindow* anchor_window = anchor->window()->windowHandle();
    QScreen* anchor_screen = anchor_window ? anchor_window->screen() : nullptr;
    CreateOnXScreen(menu, anchor_screen);
    QScreen* screen = QGuiApplication::primaryScreen();
    if (anchor_screen && screen && !anchor_screen->virtualSiblings().contains(screen)) screen = anchor_screen;
    menu->show();  // only a shown menu knows its size
    const int screen_height = screen ? screen->geometry().height() : std::numeric_limits<int>::max();
    menu->exec(MenuPositionBelow(anchor->mapToGlobal(QPoint(0, 0)), anchor->size(), menu->size(), screen_height));
}

QImage ApplyEffectToImage(const QImage& image, QGraphicsEffect* effect, int margin) {
    if (image.isNull()) return QImage();
    if (!effect) return image;
    QGraphicsScene scene;
    auto* item = new QGraphicsPixmapItem(QPixmap::fromImage(image));
    item->setGraphicsEffect(effect);  // the item owns the effect from here on
    scene.addItem(item);
    const int width = image.width() + 2 * margin;
    const int height = image.height() + 2 * margin;
    QImage result(width, height, QImage::Format_ARGB32);
    result.fill(Qt::transparent);
    QPainter painter(&result);
    scene.render(&painter, QRectF(), QRectF(-margin, -margin, width, height), Qt::KeepAspectRatio);
    return result;
}

std::string FormatScreenshotName(const std::tm& local_time) {
    // timegm normalises the fields as one point in time without applying a zone, so a leap
    // second (60) rolls over into the next minute, hour, day, month or year.
    std::tm t = local_time;
    std::tm normalised = t;
    if (timegm(&normalised) != static_cast<std::time_t>(-1)) t = normalised;
    return (MakeFormat("img-%d-%02d-%02d-%02d-%02d-%02d") % (t.tm_year + 1900) % (t.tm_mon + 1) % t.tm_mday %
            t.tm_hour % t.tm_min % t.tm_sec)
        .str();
}

std::string GenerateScreenshotName() {
    const ScreenshotClock clock = g_screenshot_clock.load();
    const std::time_t now = clock ? clock() : std::time(nullptr);
    std::tm t{};
    if (localtime_r(&now, &t)) return FormatScreenshotName(t);
    // Without a local time the name still has to be made: the UTC time is the next best.
    LOG_WARNING << "Failed to convert the time to local time for the screenshot name.";
    if (gmtime_r(&now, &t)) return FormatScreenshotName(t);
    return "img-0-00-00-00-00-00";
}

void SetScreenshotClockForTest(ScreenshotClock clock) { g_screenshot_clock.store(clock); }
