// Screen grabs on desktops that the test process's own X server cannot show: several heads (a
// nested Xephyr with Xinerama inside an Xvfb), the primary head left or right, scaled screens, and
// a server without the shared-memory extension, two X screens, a screen that grows. Qt binds one
// display and one scale per process, so each desktop is grabbed by a child run of this program,
// which saves its pictures for the test to read, three ways: the first grabs of a series (no kept
// segment yet: through the socket in bands where the display offers shared memory), the same grabs
// again through the kept segments made for them, and the toolkit's grab, the way taken where
// shared memory is missing; all must show the same pixels. Each desktop is a test of its own, so
// that each starts no more than two X servers.

#include "common/dudaruvovivo/DudaruvovivoUtils.h"
#include "common/linux/ScreenGrabNative.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitFor.h"
#include "tests/support/XTestDisplay.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

const char kChildSwitch[] = "--grab-into";

const char kGrowSwitch[] = "--follow-root";

const char kFirst[] = "first";
const char kShared[] = "shared";
const char kToolkit[] = "toolkit";
const char* const kWays[] = {kFirst, kShared, kToolkit};

// An area across the corner below the lower of two heads that no head shows.
const QRect kUncoveredArea(990, 600, 30, 200);

// Every grab the capture kinds use, saved as PNG files into the folder.
void SaveGrabs(const QString& folder) {
    QDir().mkpath(folder);
    GrabAllScreens().save(folder + "/all.png");
    GrabPrimaryScreen().save(folder + "/primary.png");
    const QList<QScreen*> screens = QGuiApplication::screens();
    for (int i = 0; i < screens.size(); ++i) {
        GrabPrimaryScreen(screens[i]->geometry()).save(folder + QString("/screen%1.png").arg(i));
    }
    // After the whole screens, so that a segment it may reuse holds a picture.
    GrabPrimaryScreen(kUncoveredArea).save(folder + "/area.png");
}

void WriteFile(const QString& path, const QByteArray& text) {
    QFile file(path);
    if (file.open(QIODevice::WriteOnly)) file.write(text);
}

// The child: the first grabs into folder/first, then the segments made for them and the same grabs
// into folder/shared, the toolkit's into folder/toolkit; whether shared memory was there into
// folder/available, and how many grabs of the second round still found no segment into
// folder/unserved.
int GrabInto(int argc, char** argv, const QString& folder) {
    QApplication app(argc, argv);
    WriteFile(folder + "/available", utils::SharedGrabAvailable() ? "1" : "0");
    SaveGrabs(folder + "/" + kFirst);
    utils::PrimeSharedGrab();
    const int through_socket = utils::SharedGrabsThroughSocket();
    SaveGrabs(folder + "/" + kShared);
    WriteFile(folder + "/unserved", QByteArray::number(utils::SharedGrabsThroughSocket() - through_socket));
    utils::SetSharedGrabEnabled(false);
    SaveGrabs(folder + "/" + kToolkit);
    return 0;
}

// The child on a screen that grows: grabs it (and again through a segment), says so in
// folder/ready, and once the screen has grown, grabs the whole of it through shared memory into
// folder/grown.png.
int FollowRoot(int argc, char** argv, const QString& folder) {
    QApplication app(argc, argv);
    QScreen* screen = QGuiApplication::primaryScreen();
    const QSize start = screen->geometry().size();
    utils::GrabRootAreaShared(QRect(QPoint(), start));
    utils::PrimeSharedGrab();
    utils::GrabRootAreaShared(QRect(QPoint(), start));
    QObject::connect(screen, &QScreen::geometryChanged, &app, [&](const QRect& geometry) {
        if (geometry.size() == start) return;
        utils::GrabRootAreaShared(geometry).save(folder + "/grown.png");
        app.quit();
    });
    WriteFile(folder + "/ready", "1");
    return app.exec();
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
    QRgb second_root = 0;  // where not 0, the colour of the root of the Xvfb's second X screen
};

const QRgb kRed = qRgb(0xd0, 0x20, 0x20);
const QRgb kBlue = qRgb(0x20, 0x40, 0xd0);
const QRgb kOrange = qRgb(0xff, 0x80, 0x00);
const QRgb kGreen = qRgb(0x10, 0xc0, 0x30);
const QRgb kBlack = qRgb(0, 0, 0);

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
    // Heads of different height leave a corner that no head shows: black, whatever a segment held.
    {"two heads of different height",
     {{0, 0, 1000, 700}, {1000, 0, 920, 1080}},
     {},
     {
         {"screen0.png", {1000, 700}, {{5, 5, kRed}, {995, 695, kBlue}}},
         {"screen1.png", {920, 1080}, {{5, 5, kBlue}, {915, 1075, kOrange}}},
         {"area.png", {30, 200}, {{5, 50, kBlue}, {5, 150, kBlack}, {9, 199, kBlack}, {10, 150, kBlue}}},
     }},
    // Each X screen has a root of its own; both screens' corners are at (0, 0), where the second
    // one's grab takes the place of the first one's in the stitched picture.
    {"two X screens",
     {},
     {},
     {
         {"all.png", {640, 480}, {{5, 5, kGreen}, {635, 475, kGreen}}},
         {"primary.png", {1920, 1080}, {{5, 5, kRed}, {1500, 700, kBlue}, {1915, 1075, kOrange}}},
     },
     {"-screen", "1", "640x480x24"},
     true,
     kGreen},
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

// Every pixel of the picture taken one way is the one of the toolkit's.
::testing::AssertionResult SameAsToolkit(const QString& folder, const char* way, const Picture& picture) {
    const QImage own = QImage(folder + "/" + way + "/" + picture.file);
    const QImage toolkit = QImage(folder + "/" + kToolkit + "/" + picture.file);
    if (own.isNull() || toolkit.isNull()) return ::testing::AssertionFailure() << picture.file << " is missing";
    if (own.size() != toolkit.size()) {
        return ::testing::AssertionFailure() << picture.file << ": " << own.width() << "x" << own.height() << " "
                                             << way << ", " << toolkit.width() << "x" << toolkit.height()
                                             << " through the toolkit";
    }
    const QImage a = own.convertToFormat(QImage::Format_ARGB32);
    const QImage b = toolkit.convertToFormat(QImage::Format_ARGB32);
    const size_t row_bytes = static_cast<size_t>(a.width()) * 4;
    for (int y = 0; y < a.height(); ++y) {
        if (std::memcmp(a.constScanLine(y), b.constScanLine(y), row_bytes) == 0) continue;
        for (int x = 0; x < a.width(); ++x) {
            if (a.pixel(x, y) != b.pixel(x, y)) {
                return ::testing::AssertionFailure() << picture.file << " at (" << x << ", " << y << "): " << std::hex
                                                     << a.pixel(x, y) << " " << way << ", " << b.pixel(x, y)
                                                     << " through the toolkit";
            }
        }
    }
    return ::testing::AssertionSuccess();
}

std::string ReadText(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string("(missing)");
}

class ScreenGrabHeads : public ::testing::TestWithParam<size_t> {};

TEST_P(ScreenGrabHeads, TheDesktopIsGrabbedWholeWithEachScreenInItsPlaceEveryWay) {
    const Desktop& desktop = kDesktops.at(GetParam());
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
    if (desktop.second_root) {
        ASSERT_EQ(testsupport::RunCommand({"xsetroot", "-display", display + ".1", "-solid",
                                           QColor(desktop.second_root).name().toStdString()}),
                  0);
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
    argv.insert(argv.end(),
                {QCoreApplication::applicationFilePath().toStdString(), kChildSwitch, folder.path().toStdString()});
    ASSERT_EQ(testsupport::RunCommand(argv), 0);

    EXPECT_EQ(ReadText(folder.path() + "/available"), desktop.shared ? "1" : "0");
    // Every grab of the second round found a segment made for it (both heads of one capture too).
    if (desktop.shared) {
        EXPECT_EQ(ReadText(folder.path() + "/unserved"), "0");
    }
    for (const Picture& picture : desktop.pictures) {
        for (const char* way : kWays) {
            SCOPED_TRACE(way);
            EXPECT_TRUE(Holds(folder.path() + "/" + way, picture));
            if (way != kToolkit) {
                EXPECT_TRUE(SameAsToolkit(folder.path(), way, picture));
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Desktops, ScreenGrabHeads, ::testing::Range<size_t>(0, kDesktops.size()));

// After the screen grows (RandR), the shared-memory grab takes the whole new screen.
TEST(ScreenGrabRoot, AScreenThatGrowsIsGrabbedWholeThroughSharedMemory) {
    testsupport::XvfbServer host(1920, 1080, 24);
    ASSERT_TRUE(host.Running());
    testsupport::XephyrHeads nested(host.Display(), {{0, 0, 1280, 1024}}, {"+extension", "RANDR", "-resizeable"});
    ASSERT_TRUE(nested.Running()) << "Xephyr did not start";
    testsupport::XColourWindow window(nested.Display(), QRect(1300, 1100, 200, 50), QColor(kGreen));
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(nested.Display()));
    env.insert("QT_QPA_PLATFORM", "xcb");
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {kGrowSwitch, folder.path()});
    ASSERT_TRUE(testsupport::WaitFor([&] { return QFile::exists(folder.path() + "/ready"); }, 60000));
    ASSERT_EQ(testsupport::RunCommand({"xrandr", "--display", nested.Display(), "-s", "1600x1200"}), 0);
    const bool ended = child.waitForFinished(60000);
    if (!ended) child.kill();
    ASSERT_TRUE(ended);
    const QImage grown(folder.path() + "/grown.png");
    ASSERT_FALSE(grown.isNull()) << "no shared-memory grab of the grown screen";
    EXPECT_EQ(grown.size(), QSize(1600, 1200));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == kChildSwitch) return GrabInto(argc, argv, QString::fromLocal8Bit(argv[2]));
    if (argc == 3 && std::string(argv[1]) == kGrowSwitch) return FollowRoot(argc, argv, QString::fromLocal8Bit(argv[2]));
    testsupport::EnsureQtApp();  // offscreen: only for the application's file path
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
