// The panel's image buttons: sizes, the colour preview's circle, the split button's two parts and
// their menus, and what each look paints.

#include "dudaruvovivo/ToolButton.h"
#include "dudaruvovivo/ToolInstrument.h"
#include "tests/dudaruvovivo/ToolsPanelFixture.h"
#include "tests/support/WaitFor.h"

#include <QApplication>
#include <QCursor>
#include <QHBoxLayout>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cmath>

namespace {

using dudaruvovivo::DemoPen;
using dudaruvovivo::ToolButton;
using dudaruvovivo::ToolInstrument;

// Every test in the suite is built on this fixture, so paneltest::EnsureTranslator is called once
// before any of them runs.
class ToolButtonTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { paneltest::EnsureTranslator(); }
};

// The image is converted to RGB32 first so that pixel() returns packed 0xffRRGGBB values. Only the
// low 24 bits are compared, so alpha is ignored and just exact colour matches count: an
// antialiased pixel one step off qRgb(227, 241, 252) is not counted.
int CountColour(const QImage& image, QRgb colour) {
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    int count = 0;
    for (int y = 0; y < rgb.height(); ++y)
        for (int x = 0; x < rgb.width(); ++x)
            if ((rgb.pixel(x, y) & 0xffffff) == (colour & 0xffffff)) ++count;
    return count;
}

// Widest run of a colour along any row: the painted circle's diameter in whole pixels.
int WidestRun(const QImage& image, QRgb colour) {
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    int widest = 0;
    for (int y = 0; y < rgb.height(); ++y) {
        int left = -1, right = -1;
        for (int x = 0; x < rgb.width(); ++x) {
            // A pixel counts when its red is above 200 and its green and blue are below 128. A
            // row's run goes from the first such pixel to the last, so a gap inside the disc does
            // not split it.
            const QRgb p = rgb.pixel(x, y);
            // Antialiased edge pixels count when they are at least half red.
            if (qRed(p) > 200 && qGreen(p) < 128 && qBlue(p) < 128 && (colour & 0xff0000)) {
                if (left < 0) left = x;
                right = x;
            }
        }
        // The run is right minus left plus one. Red pixels at x = 3 through 12 give a run of 10.
        if (left >= 0) widest = std::max(widest, right - left + 1);
    }
    return widest;
}

TEST_F(ToolButtonTest, DemoPenDiameterFollowsTheWidthUpToTheSlidersMaximum) {
    DemoPen pen(nullptr);
    pen.SetMaxWidth(30);
    pen.SetColor(Qt::red);
    pen.setAutoFillBackground(true);
    const struct {
        int width;
        double diameter;
    } cases[] = {{1, 4.4}, {6, 6.4}, {15, 10.0}, {30, 16.0}, {0, 4.0}, {45, 22.0}};
    for (const auto& c : cases) {
        pen.SetWidth(c.width);
        EXPECT_DOUBLE_EQ(pen.Diameter(), c.diameter) << "width " << c.width;
        // What the screen shows: a red disc of that size (its outline adds up to a pixel each side).
        const int run = WidestRun(pen.grab().toImage(), qRgb(255, 0, 0));
        // The measured run may fall short of the exact diameter by less than a pixel and may
        // exceed it by the outline. For 4.4 the run must lie in [4, 7].
        EXPECT_GE(run, std::floor(c.diameter)) << "width " << c.width;
        EXPECT_LE(run, std::ceil(c.diameter) + 2) << "width " << c.width;
    }
    // Before the panel gives the maximum, the largest diameter is the maximum width.
    DemoPen fresh(nullptr);
    fresh.SetWidth(16);
    EXPECT_DOUBLE_EQ(fresh.Diameter(), 16.0);
}

// A plain ToolInstrument is 40×40 and a drop-down one is 15 pixels wider. Giving it a menu
// switches it into drop-down mode by itself.
TEST_F(ToolButtonTest, SizesOfTheButtonsAndTheSplitButtonsParts) {
    ToolInstrument tool(nullptr);
    EXPECT_EQ(tool.size(), QSize(40, 40));
    tool.SetDropDown(true);
    EXPECT_EQ(tool.size(), QSize(55, 40));
    tool.SetDropDown(false);
    EXPECT_EQ(tool.size(), QSize(40, 40));
    QMenu menu;
    tool.SetMenu(&menu);
    EXPECT_TRUE(tool.IsDropDown());
    EXPECT_EQ(tool.size(), QSize(55, 40));

    ToolButton split(nullptr);
    split.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&split, testsupport::Scaled(5000)));
    // The split button's parts sit side by side and fill its 120-pixel width: 84 for the main part
    // and 36 for the drop-down part, starting at x 84.
    EXPECT_EQ(split.size(), QSize(120, 40));
    EXPECT_EQ(split.MainButton()->geometry(), QRect(0, 0, 84, 40));
    EXPECT_EQ(split.DropDownButton()->geometry(), QRect(84, 0, 36, 40));
}

TEST_F(ToolButtonTest, ShowMenuWithoutAMenuLogsAndShowsNothing) {
    ToolInstrument tool(nullptr);
    ToolButton split(nullptr);
    // Both a menu-less ToolInstrument and the drop-down part of a menu-less split button are
    // checked. A fresh LogCapture is used for each, so one call's log cannot satisfy the other's
    // check.
    for (auto show : std::initializer_list<std::function<void()>>{[&] { tool.ShowMenu(); },
                                                                   [&] { split.DropDownButton()->ShowMenu(); }}) {
        testsupport::LogCapture log;
        show();
        EXPECT_TRUE(log.Contains("[ERROR] ")) << log.Text();
        EXPECT_TRUE(log.Contains("Failed showing menu. Menu is null.")) << log.Text();
        EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
    }
}

// Closes the first popup menu that opens and remembers it.
struct MenuCatcher {
    // The 5 ms timer only fires while an event loop runs, such as QTest::qWait, WaitFor or a
    // menu's own loop. Closing the menu right away keeps the test from being left with an open
    // popup. The timer stops when the catcher goes out of scope.
    MenuCatcher() {
        QObject::connect(&timer, &QTimer::timeout, [this] {
            if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
                opened = menu;
                menu->close();
            }
        });
        timer.start(5);
    }
    QTimer timer;
    // This stays null if no QMenu became the active popup while the catcher lived.
    QMenu* opened = nullptr;
};

TEST_F(ToolButtonTest, DropDownPartOpensItsMenuAfterTheClickMainPartOnlyClicks) {
    ToolButton split(nullptr);
    QMenu menu;
    menu.addAction(QStringLiteral("entry"));
    split.SetMenu(&menu);
    split.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&split, testsupport::Scaled(5000)));
    QSignalSpy left(&split, &ToolButton::LeftClicked);
    QSignalSpy right(&split, &ToolButton::RightClicked);

    {
        MenuCatcher catcher;
        QTest::mouseClick(split.MainButton(), Qt::LeftButton);
        // The wait gives a menu time to appear if the main part were to open one. A null result
        // therefore means the main part only clicks.
        QTest::qWait(100);
        EXPECT_EQ(catcher.opened, nullptr);
    }
    EXPECT_EQ(left.count(), 1);
    EXPECT_EQ(right.count(), 0);
    {
        MenuCatcher catcher;
        QTest::mouseClick(split.DropDownButton(), Qt::LeftButton);
        // The click is reported before the menu opens.
        EXPECT_EQ(right.count(), 1);
        // The menu is still not caught right after the click. It comes only once WaitFor runs the
        // event loop.
        EXPECT_EQ(catcher.opened, nullptr);
        EXPECT_TRUE(testsupport::WaitFor([&] { return catcher.opened == &menu; }, 5000));
    }
    EXPECT_EQ(left.count(), 1);

    // The same for a drop-down tool button.
    ToolInstrument share(nullptr);
    share.SetMenu(&menu);
    share.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&share, testsupport::Scaled(5000)));
    // A drop-down ToolInstrument still emits the plain clicked signal once, as well as opening its
    // menu.
    QSignalSpy clicked(&share, &QAbstractButton::clicked);
    MenuCatcher catcher;
    QTest::mouseClick(&share, Qt::LeftButton);
    EXPECT_EQ(clicked.count(), 1);
    EXPECT_TRUE(testsupport::WaitFor([&] { return catcher.opened == &menu; }, 5000));
}

// A keyboard user reaches the menus too: Space or Return on the focused part opens them.
TEST_F(ToolButtonTest, KeysThatClickAFocusedMenuButtonOpenItsMenu) {
    QWidget window;
    auto* layout = new QHBoxLayout(&window);
    auto* share = new ToolInstrument(&window);
    auto* split = new ToolButton(&window);
    auto* plain = new ToolInstrument(&window);
    layout->addWidget(share);
    layout->addWidget(split);
    layout->addWidget(plain);
    QMenu menu;
    menu.addAction(QStringLiteral("entry"));
    share->SetMenu(&menu);
    split->SetMenu(&menu);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, testsupport::Scaled(5000)));
    // Each target is checked with both Space and Return. Focus is set again before every key
    // press, and a new catcher is made each round so that each menu opening is caught on its own.
    for (QWidget* target : {static_cast<QWidget*>(share), static_cast<QWidget*>(split->DropDownButton())}) {
        for (Qt::Key key : {Qt::Key_Space, Qt::Key_Return}) {
            target->setFocus(Qt::TabFocusReason);
            MenuCatcher catcher;
            QTest::keyClick(target, key);
            EXPECT_TRUE(testsupport::WaitFor([&] { return catcher.opened == &menu; }, 5000))
                << target->metaObject()->className() << " key " << key;
        }
    }
    // A button without a menu only clicks.
    QSignalSpy clicked(plain, &QAbstractButton::clicked);
    plain->setFocus(Qt::TabFocusReason);
    MenuCatcher catcher;
    QTest::keyClick(plain, Qt::Key_Space);
    EXPECT_EQ(clicked.count(), 1);
    QTest::qWait(100);
    EXPECT_EQ(catcher.opened, nullptr);
}

TEST_F(ToolButtonTest, ActiveLookOnlyOnAnEnabledButton) {
    const QRgb active_fill = qRgb(227, 241, 252);
    ToolInstrument tool(nullptr);
    tool.setFocusPolicy(Qt::NoFocus);
    // At 40×40 the button has 1600 pixels, so more than 600 in the exact active fill means the
    // fill covers much of it. grab() paints the widget without showing it.
    tool.move(2000, 2000);  // away from the pointer, so no hover look
    tool.SetActive(true);
    EXPECT_GT(CountColour(tool.grab().toImage(), active_fill), 600);
    tool.setEnabled(false);
    EXPECT_EQ(CountColour(tool.grab().toImage(), active_fill), 0);
    tool.setEnabled(true);
    tool.SetActive(false);
    EXPECT_EQ(CountColour(tool.grab().toImage(), active_fill), 0);
}

// The hover look also follows a pointer that came to rest over the button without a hover event.
TEST_F(ToolButtonTest, HoverLookWhereverThePointerRests) {
    const QRgb hover_fill = qRgb(240, 240, 240);
    ToolInstrument tool(nullptr);
    tool.setFocusPolicy(Qt::NoFocus);
    tool.move(300, 200);
    tool.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&tool, testsupport::Scaled(5000)));
    // setPos sends no hover event, so underMouse() stays false. A hover fill in the grab then
    // shows the look follows where the pointer actually is.
    QCursor::setPos(tool.mapToGlobal(QPoint(20, 20)));
    ASSERT_FALSE(tool.underMouse());
    EXPECT_GT(CountColour(tool.grab().toImage(), hover_fill), 600);
    // Point (200, 200) is outside the 40×40 button, so the hover fill must disappear.
    QCursor::setPos(tool.mapToGlobal(QPoint(200, 200)));
    EXPECT_EQ(CountColour(tool.grab().toImage(), hover_fill), 0);
    tool.setEnabled(false);
    QCursor::setPos(tool.mapToGlobal(QPoint(20, 20)));
    EXPECT_EQ(CountColour(tool.grab().toImage(), hover_fill), 0);
}

TEST_F(ToolButtonTest, FocusOnTheSplitButtonRestsOnItsDropDownPartWithTheFrame) {
    QWidget window;
    auto* layout = new QHBoxLayout(&window);
    auto* before = new QPushButton(QStringLiteral("before"), &window);
    auto* split = new ToolButton(&window);
    layout->addWidget(before);
    layout->addWidget(split);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, testsupport::Scaled(5000)));
    const QRgb rim = qRgb(10, 70, 120);
    // No part has focus yet, so there must be no pixel of the focus rim's colour.
    EXPECT_EQ(CountColour(split->grab().toImage(), rim), 0);

    before->setFocus(Qt::TabFocusReason);
    QTest::keyClick(before, Qt::Key_Tab);
    EXPECT_TRUE(split->MainButton()->hasFocus());
    // Both grabs are counted together because the rim may show up in the grab that hands the focus
    // on or in the one after it.
    const QImage framed = split->grab().toImage();  // painting hands the focus on
    EXPECT_TRUE(split->DropDownButton()->hasFocus());
    EXPECT_GT(CountColour(split->grab().toImage(), rim) + CountColour(framed, rim), 100);
}

}  // namespace
