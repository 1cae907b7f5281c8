// The panel as a user sees it, in both languages and at device pixel ratios 1 and 2: every picture
// is there and no text is cut. The renders are left in the build folder to be looked at.

#include "tests/dudaruvovivo/ToolsPanelFixture.h"
#include "tests/support/Slowdown.h"

#include <QAction>
#include <QDir>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QScreen>
#include <QMenu>
#include <QSlider>
#include <QTest>
#include <QToolTip>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using dudaruvovivo::ToolInstrument;

// Pixels that are not fully transparent.
int InkedPixels(const QImage& image) {
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    int inked = 0;
    for (int y = 0; y < argb.height(); ++y)
        for (int x = 0; x < argb.width(); ++x)
            if (qAlpha(argb.pixel(x, y)) > 0) ++inked;
    return inked;
}

// Pixels dark enough to be text (the menus' separator line is lighter).
int TextPixels(const QImage& image) {
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    int count = 0;
    for (int y = 0; y < rgb.height(); ++y)
        for (int x = 0; x < rgb.width(); ++x)
            if (qGray(rgb.pixel(x, y)) < 128) ++count;
    return count;
}

// Pixels that differ from the given colour.
int PixelsNot(const QImage& image, QRgb colour) {
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    int count = 0;
    for (int y = 0; y < rgb.height(); ++y)
        for (int x = 0; x < rgb.width(); ++x)
            if ((rgb.pixel(x, y) & 0xffffff) != (colour & 0xffffff)) ++count;
    return count;
}

QString ShotPath(const char* what, int language, qreal ratio) {
    QDir().mkpath(QStringLiteral(TALVEX_BINARY_DIR "/panel-shots"));
    return QStringLiteral(TALVEX_BINARY_DIR "/panel-shots/%1-%2-%3x-%4.png")
        .arg(QString::fromLatin1(what), language == Russian ? QStringLiteral("ru") : QStringLiteral("en"))
        .arg(qRound(ratio))
        .arg(QGuiApplication::platformName());
}

// The ratio this process was started for: 2 when the ratio-2 run below started it.
qreal ExpectedRatio() {
    const char* factor = getenv("QT_SCALE_FACTOR");
    return factor ? std::atof(factor) : 1.0;
}

void CheckLook(int language) {
    // As the program's entry sets it: icons give their "@2x" pictures on high-density screens.
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    paneltest::PanelOnDialog fixture(language);
    auto* panel = fixture.panel;
    auto& form = fixture.form();
    const qreal ratio = ExpectedRatio();
    ASSERT_DOUBLE_EQ(qApp->devicePixelRatio(), ratio);
    fixture.dialog->show();
    panel->SetColor(QColor(QStringLiteral("#fc0d1b")));
    panel->SetWidth(6);
    panel->OnUndoRedoChanged(1, 0);
    panel->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel, testsupport::Scaled(5000)));

    // Every button's icon is there, at the screen's density.
    for (ToolInstrument* button : panel->findChildren<ToolInstrument*>()) {
        if (qobject_cast<dudaruvovivo::DemoPen*>(button)) continue;
        for (QIcon::Mode mode : {QIcon::Normal, QIcon::Disabled}) {
            const QPixmap pixmap = button->icon().pixmap(button->iconSize() * ratio, mode, QIcon::Off);
            EXPECT_GE(pixmap.width(), qRound(16 * ratio)) << button->objectName().toStdString();
            EXPECT_GT(InkedPixels(pixmap.toImage()), 20) << button->objectName().toStdString() << " mode " << mode;
        }
        // The button as drawn shows its icon (or the active background) over the white panel.
        EXPECT_GT(PixelsNot(button->grab().toImage(), qRgb(255, 255, 255)), 20) << button->objectName().toStdString();
    }
    for (QAction* action : panel->ShareMenu()->actions()) {
        const QPixmap pixmap = action->icon().pixmap(QSize(16, 16) * ratio);
        EXPECT_GE(pixmap.width(), qRound(16 * ratio)) << action->text().toStdString();
        EXPECT_GT(InkedPixels(pixmap.toImage()), 40) << action->text().toStdString();
    }
    for (const char* file : {"ic_button_active.png", "ic_button_hover.png", "ic_button_focus.png",
                             "ic_dropdownbutton_active.png", "ic_dropdownbutton_hover.png",
                             "ic_dropdownbutton_focus.png", "ic_dropdown_black.png", "ic_slider.png",
                             "ic_slider_focus.png", "ic_savebutton_normal.png", "ic_savebutton_eng_normal.png",
                             "ic_savebutton_active.png", "ic_savebutton_eng_active.png",
                             "ic_savebutton_dropdown_normal.png", "ic_savebutton_dropdown_active.png",
                             "ic_savebutton_focus.png"}) {
        const QImage image = dudaruvovivo::LoadPanelImage(QString::fromLatin1(file), ratio);
        EXPECT_GT(InkedPixels(image), 20) << file;
        EXPECT_DOUBLE_EQ(image.devicePixelRatio(), ratio) << file;
    }
    EXPECT_GT(PixelsNot(form.but_demo_pen->grab().toImage(), qRgb(255, 255, 255)), 10);

    // The Done label fits its part with room to spare, whatever font stands in for the named one.
    auto* done = form.but_ok->MainButton();
    const int label_width = QFontMetrics(done->font()).horizontalAdvance(done->text());
    EXPECT_FALSE(done->text().isEmpty());
    EXPECT_LE(label_width, done->width() - 2 * dudaruvovivo::ToolButtonChild::kLabelPadding)
        << done->text().toStdString() << " in " << done->font().family().toStdString();
    EXPECT_EQ(done->text(), language == Russian ? QStringLiteral("Готово") : QStringLiteral("Done"));

    const QPixmap shot = panel->grab();
    EXPECT_EQ(shot.size(), QSize(866, 48) * ratio);
    EXPECT_TRUE(shot.save(ShotPath("panel", language, ratio)));

    // The other looks, for the eye: a hovered tool, a pressed share button, the focused split
    // button, and everything that can be disabled disabled.
    form.but_ellipse->setAttribute(Qt::WA_UnderMouse, true);
    form.but_public->setDown(true);
    form.but_ok->DropDownButton()->setFocus(Qt::TabFocusReason);
    panel->OnUndoRedoChanged(0, 1);
    panel->EnableDeleteAction(true);
    const QPixmap states = panel->grab();
    EXPECT_TRUE(states.save(ShotPath("panel-states", language, ratio)));
    form.but_ellipse->setAttribute(Qt::WA_UnderMouse, false);
    form.but_public->setDown(false);

    // The menus: each entry's label and shortcut, in the entries' own font, fit between the
    // entry's paddings (left + right, borders included), so nothing is cut at the right edge.
    QFont item_font(QStringLiteral("Ubuntu"));
    item_font.setPixelSize(15);
    const QFontMetrics item_metrics(item_font);
    for (QMenu* menu : {panel->DoneMenu(), panel->ShareMenu()}) {
        const int paddings = menu == panel->DoneMenu() ? 16 + 45 : 24 + 25 + 2 * 16;
        menu->popup(panel->mapToGlobal(QPoint(600, 48)));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(menu, testsupport::Scaled(5000)));
        for (QAction* action : menu->actions()) {
            if (action->isSeparator()) continue;
            const int needed = paddings + item_metrics.horizontalAdvance(action->text()) +
                               item_metrics.horizontalAdvance(action->shortcut().toString(QKeySequence::NativeText));
            EXPECT_LE(needed, menu->width()) << action->text().toStdString();
        }
        // Both menus keep at least 25 px free at the right: text reaching the edge was cut. The
        // offscreen screen is 800 px wide, 400 at ratio 2, and no menu grows past its screen: that
        // case is looked at on the large X server of the ratio-2 run.
        const QImage image = menu->grab().toImage();
        const int band = qRound(20 * ratio);
        if (menu->width() < menu->screen()->availableGeometry().width()) {
            EXPECT_EQ(TextPixels(image.copy(image.width() - band, 0, band, image.height())), 0)
            << "text runs into the right edge of the menu";
        }
        EXPECT_TRUE(image.save(ShotPath(menu == panel->DoneMenu() ? "done-menu" : "share-menu", language,
                                               ratio)));
        menu->hide();
    }
    QToolTip::showText(form.but_undo->mapToGlobal(QPoint(10, 44)), form.but_undo->toolTip(), form.but_undo);
    QWidget* tip = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->inherits("QTipLabel") && w->isVisible()) tip = w;
    ASSERT_NE(tip, nullptr);
    EXPECT_TRUE(tip->grab().save(ShotPath("tooltip", language, ratio)));
    QToolTip::hideText();
}

TEST(ToolsPanelLook, EnglishAtThisProcessRatio) { CheckLook(English); }
TEST(ToolsPanelLook, RussianAtThisProcessRatio) { CheckLook(Russian); }

// The same checks in a process whose screens have a device pixel ratio of 2: offscreen, and on a
// private X server large enough for the menus to take their full width.
std::string RunAtRatioTwo(const std::string& display) {
    setenv("QT_SCALE_FACTOR", "2", 1);
    if (!display.empty()) {
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        setenv("DISPLAY", display.c_str(), 1);
    }
    std::string output;
    const int status = testsupport::RunCommand(
        {"/proc/self/exe", "--gtest_filter=ToolsPanelLook.*AtThisProcessRatio"}, &output, 100000);
    unsetenv("QT_SCALE_FACTOR");
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 2 tests"), std::string::npos) << output;
    return output;
}

TEST(ToolsPanelLook, BothLanguagesAtRatioTwo) {
    if (getenv("QT_SCALE_FACTOR")) GTEST_SKIP() << "this is the ratio-2 run itself";
    RunAtRatioTwo("");
    testsupport::XvfbServer xvfb(2560, 1600);
    ASSERT_TRUE(xvfb.Running());
    RunAtRatioTwo(xvfb.Display());
}

}  // namespace
