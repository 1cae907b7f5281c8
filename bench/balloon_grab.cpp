// The full-screen grab right after one of the program's balloons (every capture within about two
// seconds of the previous one meets its "Saving..." or "Link copied"), against the same grab with
// no balloon, on a private 1920x1080 X server with a tray (trayer). The figure of a grab after a
// balloon holds the balloon's close and the wait until what it covered is drawn again. Under the
// balloon: the root window, whose background the server draws itself; or a window of another
// client that draws itself when uncovered (no background of its own), at once or DELAY_MS later;
// or one that clears what was uncovered at once and draws its content CONTENT_MS later, as a
// toolkit does on its next turn. The cases alternate round by round, so that all see the same
// load; every picture is checked for what the balloon covered (the root's background, the
// window's stripes): a picture that differs has a hole.
//
//   bench_balloon_grab [ROUNDS]      (default 15; DELAY_MS, default 10; CONTENT_MS, default 30)

#include "common/BalloonTips.h"
#include "common/NotificationIcon.h"
#include "common/dudaruvovivo/DudaruvovivoUtils.h"
#include "common/linux/ScreenGrabNative.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitFor.h"
#include "tests/support/XTestDisplay.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using testsupport::WaitFor;

// The tray icon's own place: drawn again over what it showed, its edges come out a shade apart
// from one exposure to the next, whatever covered them.
QRect g_icon;

// `part`, the picture of `rect`, with the tray icon blanked.
QImage Blanked(QImage part, const QRect& rect) {
    part = part.convertToFormat(QImage::Format_RGB32);
    const QRect icon = g_icon.translated(-rect.topLeft()).intersected(part.rect());
    for (int y = icon.top(); y <= icon.bottom(); ++y)
        for (int x = icon.left(); x <= icon.right(); ++x) part.setPixel(x, y, 0xff000000u);
    return part;
}

// What the root window shows in the rectangle, straight from the server.
QImage Shown(const QRect& rect) {
    return Blanked(
        QGuiApplication::primaryScreen()->grabWindow(0, rect.x(), rect.y(), rect.width(), rect.height()).toImage(),
        rect);
}

// Lets the event loop run for a while (the grabber makes its segments from it).
void Idle(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

struct Figures {
    std::vector<double> ms;
    int wrong = 0;
};

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t half = v.size() / 2;
    return v.size() % 2 ? v[half] : (v[half - 1] + v[half]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    const char* delay_text = std::getenv("DELAY_MS");
    const int delay_ms = delay_text ? std::max(0, std::atoi(delay_text)) : 10;
    const char* content_text = std::getenv("CONTENT_MS");
    const int content_ms = content_text ? std::max(1, std::atoi(content_text)) : 30;
    const testsupport::XvfbServer& server = testsupport::QtOnPrivateXvfb();
    if (!server.Running()) {
        std::fprintf(stderr, "no private X server\n");
        return 1;
    }
    const std::string display = server.Display();
    testsupport::BackgroundProcess trayer({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                                           "--height", "24", "--transparent", "false"},
                                          {"DISPLAY=" + display});
    if (!WaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000)) {
        std::fprintf(stderr, "no tray\n");
        return 1;
    }
    NotificationIconQt<IconSimple> icon(nullptr);
    icon.Show("Dudaruvovivo Talvex");
    if (!WaitFor([&icon] { return icon.TrayIcon().geometry().x() > 0; }, 10000)) {
        std::fprintf(stderr, "the icon never docked\n");
        return 1;
    }
    // The pointer away from where the balloon opens.
    testsupport::RunCommand({"env", "DISPLAY=" + display, "xdotool", "mousemove", "200", "700"});

    // The balloon's place, and what the root shows there without it.
    icon.ShowMessage("Dudaruvovivo Talvex", "Link copied", 60000);
    QPointer<QWidget> first = balloon_tips::Visible();
    if (!first) {
        std::fprintf(stderr, "no balloon showed\n");
        return 1;
    }
    const QRect place = first->frameGeometry();
    g_icon = icon.TrayIcon().geometry();
    balloon_tips::CloseVisible();
    QImage bare;
    WaitFor([&] {
        bare = Shown(place);
        return balloon_tips::Visible() == nullptr && Shown(place) == bare;
    });

    // A warm grabber: its segment made, as in a series of captures.
    GrabAllScreens();
    utils::PrimeSharedGrab();
    Idle(300);

    const auto grab = [&](const QImage& expected, Figures* figures, bool balloon) {
        if (!balloon && !WaitFor([&] { return Shown(place) == expected; })) {
            std::fprintf(stderr, "the desktop never showed again\n");
            std::exit(1);
        }
        if (balloon) {
            icon.ShowMessage("Dudaruvovivo Talvex", "Link copied", 60000);
            if (!WaitFor([&] { return balloon_tips::Visible() && Shown(place) != expected; })) {
                std::fprintf(stderr, "the balloon never showed\n");
                std::exit(1);
            }
        }
        QElapsedTimer timer;
        timer.start();
        const QPixmap picture = GrabAllScreens();
        figures->ms.push_back(timer.nsecsElapsed() / 1e6);
        if (Blanked(picture.toImage().copy(place), place) != expected) ++figures->wrong;
        Idle(50);
    };

    std::map<std::string, Figures> figures;
    const std::vector<std::string> cases = {"no balloon", "balloon over the root",
                                            "balloon over a window drawing at once",
                                            "balloon over a window drawing after " + std::to_string(delay_ms) + " ms",
                                            "balloon over a window clearing, content after " +
                                                std::to_string(content_ms) + " ms"};
    struct Under {
        int delay_ms, content_after_ms;
        const std::string& name;
    };
    for (int r = 0; r < rounds; ++r) {
        grab(bare, &figures[cases[0]], false);
        grab(bare, &figures[cases[1]], true);
        for (const Under under : {Under{0, 0, cases[2]}, Under{delay_ms, 0, cases[3]}, Under{0, content_ms, cases[4]}}) {
            const QRect covers = place.adjusted(-20, -20, 20, 20);
            testsupport::XRedrawingWindow window(display, covers, under.delay_ms, under.content_after_ms > 0, 0,
                                                 under.content_after_ms);
            const QImage drawn = Blanked(window.Pattern().copy(place.translated(-covers.topLeft())), place);
            if (!window.Ok() || !window.WaitDrawn(1) || !WaitFor([&] { return Shown(place) == drawn; })) {
                std::fprintf(stderr, "the window under the balloon never drew itself\n");
                return 1;
            }
            grab(drawn, &figures[under.name], true);
        }
    }
    const double reference = Median(figures[cases[0]].ms);
    std::printf("full-screen grab %dx%d, %d rounds, balloon at %d,%d %dx%d\n",
                QGuiApplication::primaryScreen()->size().width(), QGuiApplication::primaryScreen()->size().height(),
                rounds, place.x(), place.y(), place.width(), place.height());
    for (const std::string& name : cases) {
        const Figures& f = figures[name];
        std::printf("%-52s median_ms=%.2f min_ms=%.2f max_ms=%.2f ratio=%.2f holes=%d/%d\n",
                    name.c_str(), Median(f.ms), *std::min_element(f.ms.begin(), f.ms.end()),
                    *std::max_element(f.ms.begin(), f.ms.end()), Median(f.ms) / reference, f.wrong,
                    static_cast<int>(f.ms.size()));
    }
    return 0;
}
