// A display of two X screens (":N.0" and ":N.1", each with a root of its own, both starting at
// (0, 0)): the area capture's hotkey pressed while a window of the second X screen has the focus
// opens one still per X screen, each on its own root and showing that root's pixels, and a
// rectangle selected on the second X screen is copied with that screen's pixels. Qt binds one
// display per process, so the program side runs as a child of this test on the two-screen server,
// wired as the program wires it: the hotkey, the capture controller, the kept overlay windows.

#include "common/Settings.h"
#include "common/dudaruvovivo/Dudaruvovivo.h"
#include "common/linux/QxtGlobalShortcut.h"
#include "dudaruvovivo/DudaruvovivoDialog.h"
#include "dudaruvovivo/OverlayWindows.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitFor.h"
#include "tests/support/XTestDisplay.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPointer>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

const char kChildSwitch[] = "--area-on-x-screens";

const QRgb kRed = 0xffff0000u;
const QRgb kBlue = 0xff0000ffu;
const QRgb kGreen = 0xff00ff00u;

void WriteText(const QString& path, const QByteArray& text) {
    QFile file(path + ".part");
    if (file.open(QIODevice::WriteOnly)) file.write(text);
    file.close();
    QFile::rename(path + ".part", path);
}

// The child: Ctrl+Shift+6 held on the display opens the area capture; "ready" once it is held,
// "windows" (one X window id per line, in the screens' order) once the stills are up, and the
// copied image into "copied.png", after which it ends.
int AreaOnXScreens(int argc, char** argv, const QString& folder) {
    QApplication app(argc, argv);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder + "/config");
    auto settings = std::make_shared<utils::Settings>(QSettings::UserScope, QStringLiteral("Talvex"),
                                                      QStringLiteral("Talvex_Dudaruvovivo"), nullptr);
    dudaruvovivo::OverlayWindows windows(60000);
    dudaruvovivo::Dudaruvovivo controller;
    controller.SetSettings(settings);
    std::vector<QPointer<dudaruvovivo::DudaruvovivoDialog>> dialogs;
    controller.SetAreaDialogFactory([&](const std::shared_ptr<utils::SettingsBase>& store, const QRect& screen,
                                        QScreen* on, const std::shared_ptr<dudaruvovivo::GraphicsViewController>& views) {
        auto* dialog = new dudaruvovivo::DudaruvovivoDialog(windows.Take(screen, on), store, screen, views, on);
        dialogs.push_back(dialog);
        return dialog;
    });
    QObject::connect(&controller, &dudaruvovivo::Dudaruvovivo::CopyToClipboard, &app, [&](const QPixmap& image) {
        image.save(folder + "/copied.png");
        QTimer::singleShot(0, &app, &QCoreApplication::quit);
    });
    QxtGlobalShortcut hotkey(QKeySequence(QStringLiteral("Ctrl+Shift+6")));
    if (!hotkey.IsGrabbed()) return 3;
    QObject::connect(&hotkey, &QxtGlobalShortcut::Activated, &controller, [&] {
        controller.OnDudaruvovivoHotkey(dudaruvovivo::Area);
        // Once every still has been painted, its window is told.
        auto* poll = new QTimer(&app);
        QObject::connect(poll, &QTimer::timeout, &app, [&, poll] {
            QByteArray ids;
            for (const auto& dialog : dialogs) {
                if (!dialog || !dialog->window()->isVisible()) return;
                ids += QByteArray::number(static_cast<qulonglong>(dialog->window()->winId())) + "\n";
            }
            poll->deleteLater();
            QTimer::singleShot(300, &app, [=] { WriteText(folder + "/windows", ids); });
        });
        poll->start(20);
    });
    WriteText(folder + "/ready", "1");
    return app.exec();
}

std::string Screen(const std::string& display, int screen) { return display + "." + std::to_string(screen); }

// The id of the root that the window is on.
std::string RootOfWindow(const std::string& display, const std::string& window) {
    std::string out;
    testsupport::RunCommand({"xwininfo", "-display", display, "-tree", "-id", window}, &out);
    const auto at = out.find("Root window id: ");
    return at == std::string::npos ? std::string() : out.substr(at + 16, out.find(' ', at + 16) - at - 16);
}

std::string RootId(const std::string& screen_display) {
    std::string out;
    testsupport::RunCommand({"xwininfo", "-display", screen_display, "-root"}, &out);
    const auto at = out.find("Window id: ");
    return at == std::string::npos ? std::string() : out.substr(at + 11, out.find(' ', at + 11) - at - 11);
}

QImage Shot(const std::string& screen_display, const QString& file) {
    testsupport::RunCommand({"import", "-display", screen_display, "-window", "root", file.toStdString()});
    return QImage(file).convertToFormat(QImage::Format_RGB32);
}

TEST(SeveralXScreens, TheAreaHotkeyOnTheSecondScreenOpensAStillOnEachScreenAndCopiesFromTheSecond) {
    testsupport::XvfbServer host(800, 600, 24, {"-screen", "1", "640x480x24"});
    ASSERT_TRUE(host.Running());
    const std::string display = host.Display();
    ASSERT_EQ(testsupport::RunCommand({"xsetroot", "-display", Screen(display, 0), "-solid", "red"}), 0);
    ASSERT_EQ(testsupport::RunCommand({"xsetroot", "-display", Screen(display, 1), "-solid", "blue"}), 0);
    // The focus on a window of the second X screen when the hotkey is pressed.
    testsupport::XColourWindow focused(Screen(display, 1), QRect(400, 300, 200, 150), QColor(kGreen));
    ASSERT_TRUE(focused.WaitShown(false));
    ASSERT_TRUE(focused.Focus());

    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(display));
    env.insert("QT_QPA_PLATFORM", "xcb");
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(), {kChildSwitch, folder.path()});
    struct Ender {
        QProcess& child;
        ~Ender() {
            if (child.state() == QProcess::NotRunning) return;
            child.kill();
            child.waitForFinished(5000);
        }
    } ender{child};
    ASSERT_TRUE(testsupport::WaitFor([&] { return QFile::exists(folder.path() + "/ready"); }, 30000));

    const std::vector<std::string> on_second = {"env", "DISPLAY=" + Screen(display, 1), "xdotool"};
    auto xdotool = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = on_second;
        argv.insert(argv.end(), args.begin(), args.end());
        return testsupport::RunCommand(argv);
    };
    // The pointer off both selections' way; the keyboard's focus stays on the second screen.
    ASSERT_EQ(xdotool({"mousemove", "--screen", "1", "10", "10"}), 0);
    ASSERT_EQ(xdotool({"key", "ctrl+shift+6"}), 0);
    ASSERT_TRUE(testsupport::WaitFor([&] { return QFile::exists(folder.path() + "/windows"); }, 20000))
        << "the hotkey pressed over the second X screen opened no capture";

    const QStringList ids =
        QString::fromStdString(testsupport::ReadFile(folder.path().toStdString() + "/windows")).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(ids.size(), 2);
    EXPECT_EQ(RootOfWindow(display, ids[0].toStdString()), RootId(Screen(display, 0)));
    EXPECT_EQ(RootOfWindow(display, ids[1].toStdString()), RootId(Screen(display, 1)));

    // The roots change colour under the stills: a screen still shows its old colour only where a
    // still of that very screen covers it.
    ASSERT_EQ(testsupport::RunCommand({"xsetroot", "-display", Screen(display, 0), "-solid", "yellow"}), 0);
    ASSERT_EQ(testsupport::RunCommand({"xsetroot", "-display", Screen(display, 1), "-solid", "yellow"}), 0);
    const QImage first = Shot(Screen(display, 0), folder.path() + "/screen0.png");
    const QImage second = Shot(Screen(display, 1), folder.path() + "/screen1.png");
    ASSERT_EQ(first.size(), QSize(800, 600));
    ASSERT_EQ(second.size(), QSize(640, 480));
    for (const QPoint& spot : {QPoint(100, 300), QPoint(700, 500), QPoint(790, 590)}) {
        EXPECT_EQ(first.pixel(spot), kRed) << "first screen at " << spot.x() << ", " << spot.y();
    }
    for (const QPoint& spot : {QPoint(100, 100), QPoint(630, 470)}) {
        EXPECT_EQ(second.pixel(spot), kBlue) << "second screen at " << spot.x() << ", " << spot.y();
    }
    EXPECT_EQ(second.pixel(500, 400), kGreen) << "the focused window is in the second screen's still";

    // A rectangle dragged on the second screen, copied with the editor's key.
    ASSERT_EQ(xdotool({"mousemove", "--screen", "1", "350", "250", "mousedown", "1"}), 0);
    ASSERT_EQ(xdotool({"mousemove", "--screen", "1", "450", "330"}), 0);
    ASSERT_EQ(xdotool({"mousemove", "--screen", "1", "500", "350", "mouseup", "1"}), 0);
    const QString copied = folder.path() + "/copied.png";
    // The tool panel comes up under the selection on the same screen (x clamped to 0, y 360).
    const QPoint on_panel(90, 383);
    EXPECT_TRUE(testsupport::WaitFor(
        [&] { return Shot(Screen(display, 1), folder.path() + "/editing1.png").pixel(on_panel) == 0xffffffffu; }, 10000))
        << "no tool panel on the second screen";
    EXPECT_EQ(Shot(Screen(display, 0), folder.path() + "/editing0.png").pixel(on_panel), kRed);
    EXPECT_TRUE(testsupport::WaitFor(
        [&] {
            if (QFile::exists(copied)) return true;
            xdotool({"key", "ctrl+shift+c"});
            return testsupport::WaitFor([&] { return QFile::exists(copied); }, 500);
        },
        20000))
        << "nothing copied from the second screen";
    ASSERT_TRUE(child.waitForFinished(20000));
    const QImage image = QImage(copied).convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(image.size(), QSize(150, 100));
    EXPECT_EQ(image.pixel(10, 10), kBlue);
    EXPECT_EQ(image.pixel(140, 90), kGreen);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == kChildSwitch)
        return AreaOnXScreens(argc, argv, QString::fromLocal8Bit(argv[2]));
    testsupport::EnsureQtApp();  // offscreen: only for the application's file path and the waits
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
