// Screen grabs on desktops that the test process's own X server cannot show: several heads (a
// nested Xephyr with Xinerama inside an Xvfb), the primary head left or right, scaled screens, and
// a server without the shared-memory extension. Qt binds one display and one scale per process, so
// each desktop is grabbed by a child run of this program, which saves its pictures for the test to
// read: once through shared memory where the display offers it, and once through the socket, the
// way taken where it does not; both must show the same pixels.

#include "common/dudaruvovivo/DudaruvovivoUtils.h"
#include "common/linux/ScreenGrabNative.h"
#include "tests/support/TestSupport.h"
#include "tests/support/XTestDisplay.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

const char kChildSwitch[] = "--grab-into";

const char kShared[] = "shared";
const char kSocket[] = "socket";

// Every grab the capture kinds use, saved as PNG files into the folder.
void SaveGrabs(const QString& folder) {
    QDir().mkpath(folder);
    GrabAllScreens().save(folder + "/all.png");
    GrabPrimaryScreen().save(folder + "/primary.png");
    const QList<QScreen*> screens = QGuiApplication::screens();
    for (int i = 0; i < screens.size(); ++i) {
        GrabPrimaryScreen(screens[i]->geometry()).save(folder + QString("/screen%1.png").arg(i));
    }
}

// The child: the grabs through shared memory (where the display offers it) into folder/shared,
// the grabs through the socket into folder/socket, and whether shared memory was there in
// folder/available.
int GrabInto(int argc, char** argv, const QString& folder) {
    QApplication app(argc, argv);
    QFile available(folder + "/available");
    if (!available.open(QIODevice::WriteOnly)) return 1;
    available.write(utils::SharedGrabAvailable() ? "1" : "0");
    available.close();
    SaveGrabs(folder + "/" + kShared);
    utils::SetSharedGrabEnabled(false);
    SaveGrabs(folder + "/" + kSocket);
    return 0;
}

using Head = testsupport::XephyrHeads::Head;

struct Spot {
    int x, y;
    QRgb colour;
};

struct Picture {
    const char* file;
    QSize size;
    std::vector<Spot> spots;
};

struct Desktop {
    const char* name;
    std::vector<Head> heads;  // empty: the plain 1920x1080 Xvfb
    std::vector<std::string> env;
    std::vector<Picture> pictures;
    std::vector<std::string> server_args = {};  // of the Xvfb
    bool shared = true;  // whether the grab goes through shared memory there
};

const QRgb kRed = qRgb(0xd0, 0x20, 0x20);
const QRgb kBlue = qRgb(0x20, 0x40, 0xd0);
const QRgb kOrange = qRgb(0xff, 0x80, 0x00);

// The left half of the desktop red, the right half blue, and an orange corner at the bottom right,
// so that a grab of the wrong place or of a quarter of a screen shows.
const std::vector<Picture> kTwoHeadsPrimaryLeft = {
    {"all.png", {1920, 1080}, {{5, 5, kRed}, {955, 1075, kRed}, {965, 5, kBlue}, {1500, 700, kBlue}, {1915, 1075, kOrange}}},
    {"primary.png", {960, 1080}, {{5, 5, kRed}, {955, 1075, kRed}}},
    {"screen0.png", {960, 1080}, {{5, 5, kRed}, {955, 1075, kRed}}},
    {"screen1.png", {960, 1080}, {{5, 5, kBlue}, {500, 700, kBlue}, {955, 1075, kOrange}}},
};

const std::vector<Desktop> kDesktops = {
    {"two heads, primary on the left", {{0, 0, 960, 1080}, {960, 0, 960, 1080}}, {}, kTwoHeadsPrimaryLeft},
    {"two heads, primary on the right",
     {{960, 0, 960, 1080}, {0, 0, 960, 1080}},
     {},
     {
         {"all.png", {1920, 1080}, {{5, 5, kRed}, {955, 1075, kRed}, {965, 5, kBlue}, {1915, 1075, kOrange}}},
         {"primary.png", {960, 1080}, {{5, 5, kBlue}, {500, 700, kBlue}, {955, 1075, kOrange}}},
         {"screen0.png", {960, 1080}, {{5, 5, kBlue}, {955, 1075, kOrange}}},
         {"screen1.png", {960, 1080}, {{5, 5, kRed}, {955, 1075, kRed}}},
     }},
    {"one screen at scale 2",
     {},
     {"QT_SCALE_FACTOR=2"},
     {
         {"all.png", {1920, 1080}, {{5, 5, kRed}, {1500, 700, kBlue}, {1915, 1075, kOrange}}},
         {"primary.png", {1920, 1080}, {{5, 5, kRed}, {1500, 700, kBlue}, {1915, 1075, kOrange}}},
     }},
    // The left head at twice the scale of the right one: both at their device pixels.
    {"two heads of different scale", {{0, 0, 960, 1080}, {960, 0, 960, 1080}}, {"QT_SCREEN_SCALE_FACTORS=2;1"},
     kTwoHeadsPrimaryLeft},
    // As a display on another machine: the socket it is.
    {"one screen without the shared-memory extension",
     {},
     {},
     {
         {"all.png", {1920, 1080}, {{5, 5, kRed}, {1500, 700, kBlue}, {1915, 1075, kOrange}}},
         {"primary.png", {1920, 1080}, {{5, 5, kRed}, {1500, 700, kBlue}, {1915, 1075, kOrange}}},
     },
     {"-extension", "MIT-SHM"},
     false},
};

::testing::AssertionResult Holds(const QString& folder, const Picture& picture) {
    const QImage image = QImage(folder + "/" + picture.file).convertToFormat(QImage::Format_RGB32);
    if (image.isNull()) return ::testing::AssertionFailure() << folder.toStdString() << "/" << picture.file << " is missing";
    if (image.size() != picture.size) {
        return ::testing::AssertionFailure() << picture.file << " is " << image.width() << "x" << image.height();
    }
    for (const Spot& spot : picture.spots) {
        const QRgb seen = image.pixel(spot.x, spot.y) | 0xff000000u;
        if (seen != spot.colour) {
            return ::testing::AssertionFailure() << picture.file << " at (" << spot.x << ", " << spot.y << ") holds "
                                                 << std::hex << seen << ", not " << spot.colour;
        }
    }
    return ::testing::AssertionSuccess();
}

// Every pixel of the grab through shared memory is the one of the grab through the socket.
::testing::AssertionResult SameBothWays(const QString& folder, const Picture& picture) {
    const QImage shared = QImage(folder + "/" + kShared + "/" + picture.file);
    const QImage socket = QImage(folder + "/" + kSocket + "/" + picture.file);
    if (shared.isNull() || socket.isNull()) return ::testing::AssertionFailure() << picture.file << " is missing";
    if (shared.size() != socket.size()) {
        return ::testing::AssertionFailure() << picture.file << ": " << shared.width() << "x" << shared.height()
                                             << " through shared memory, " << socket.width() << "x"
                                             << socket.height() << " through the socket";
    }
    const QImage a = shared.convertToFormat(QImage::Format_ARGB32);
    const QImage b = socket.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            if (a.pixel(x, y) != b.pixel(x, y)) {
                return ::testing::AssertionFailure() << picture.file << " at (" << x << ", " << y << "): " << std::hex
                                                     << a.pixel(x, y) << " through shared memory, " << b.pixel(x, y)
                                                     << " through the socket";
            }
        }
    }
    return ::testing::AssertionSuccess();
}

TEST(ScreenGrabHeads, EveryDesktopIsGrabbedWholeWithEachScreenInItsPlace) {
    for (const Desktop& desktop : kDesktops) {
        SCOPED_TRACE(desktop.name);
        testsupport::XvfbServer host(1920, 1080, 24, desktop.server_args);
        ASSERT_TRUE(host.Running());
        std::unique_ptr<testsupport::XephyrHeads> nested;
        std::string display = host.Display();
        if (!desktop.heads.empty()) {
            nested = std::make_unique<testsupport::XephyrHeads>(host.Display(), desktop.heads);
            ASSERT_TRUE(nested->Running()) << "Xephyr did not start";
            display = nested->Display();
        }
        testsupport::XColourWindow left(display, QRect(0, 0, 960, 1080), QColor(kRed));
        testsupport::XColourWindow right(display, QRect(960, 0, 960, 1080), QColor(kBlue));
        testsupport::XColourWindow corner(display, QRect(1880, 1040, 40, 40), QColor(kOrange));
        for (auto* window : {&left, &right, &corner}) ASSERT_TRUE(window->WaitShown(false));

        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        std::vector<std::string> env = {"DISPLAY=" + display, "QT_QPA_PLATFORM=xcb"};
        env.insert(env.end(), desktop.env.begin(), desktop.env.end());
        std::vector<std::string> argv = {"env"};
        argv.insert(argv.end(), env.begin(), env.end());
        argv.insert(argv.end(), {QCoreApplication::applicationFilePath().toStdString(), kChildSwitch,
                                 folder.path().toStdString()});
        ASSERT_EQ(testsupport::RunCommand(argv), 0);

        QFile available(folder.path() + "/available");
        ASSERT_TRUE(available.open(QIODevice::ReadOnly));
        EXPECT_EQ(available.readAll(), QByteArray(desktop.shared ? "1" : "0"));
        for (const Picture& picture : desktop.pictures) {
            EXPECT_TRUE(Holds(folder.path() + "/" + kShared, picture));
            EXPECT_TRUE(Holds(folder.path() + "/" + kSocket, picture));
            EXPECT_TRUE(SameBothWays(folder.path(), picture));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == kChildSwitch) return GrabInto(argc, argv, QString::fromLocal8Bit(argv[2]));
    testsupport::EnsureQtApp();  // offscreen: only for the application's file path
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
