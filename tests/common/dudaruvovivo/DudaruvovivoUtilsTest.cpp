/*
 * Tests the screen-grab and layout helpers. StitchScreenGrabs lays screen images side by side,
 * ordered by their corners. GrabAllScreens and GrabPrimaryScreen read the private Xvfb display.
 * MenuPositionBelow computes where a menu opens under its anchor, and ShowMenuBelow opens it
 * there. ApplyEffectToImage renders a graphics effect over an image and takes ownership of the
 * effect. The screenshot name is built from a clock that SetScreenshotClockForTest can replace.
 * Filled builds solid pixmaps and At reads a pixel with its alpha. The fixture only requires the
 * display, and the stitching tests reuse it under another name.
 */
#include "common/dudaruvovivo/DudaruvovivoUtils.h"
#include "tests/support/TestSupport.h"
#include "tests/support/XTestDisplay.h"

#include <QApplication>
#include <QGraphicsColorizeEffect>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

// QPixmap needs a running GUI application, so even the pure stitching tests go through this
// display check.
class ScreenGrabs : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(testsupport::QtOnPrivateXvfb().Running()); }
    const std::string& Display() const { return testsupport::QtOnPrivateXvfb().Display(); }
};

QPixmap Filled(int width, int height, const QColor& colour) {
    QPixmap pixmap(width, height);
    pixmap.fill(colour);
    return pixmap;
}

// Converting to ARGB32 keeps alpha in the read value, so transparent space reads as 0.
QRgb At(const QPixmap& pixmap, int x, int y) { return pixmap.toImage().convertToFormat(QImage::Format_ARGB32).pixel(x, y); }

}  // namespace

using ScreenStitching = ScreenGrabs;

TEST_F(ScreenStitching, SideBySideScreensAreTopAlignedWithTransparentSpaceBelow) {
    // Given in reverse to show that the order comes from the corners, not from the list.
    const QPixmap result = StitchScreenGrabs(
        {{QPoint(1920, 0), Filled(1280, 1024, Qt::blue)}, {QPoint(0, 0), Filled(1920, 1080, Qt::red)}});
    // Width is 1920 + 1280 = 3200, and height is the taller screen's 1080.
    ASSERT_EQ(result.size(), QSize(3200, 1080));
    EXPECT_EQ(At(result, 0, 0), qRgb(255, 0, 0));
    EXPECT_EQ(At(result, 1919, 1079), qRgb(255, 0, 0));
    EXPECT_EQ(At(result, 1920, 0), qRgb(0, 0, 255));
    EXPECT_EQ(At(result, 3199, 1023), qRgb(0, 0, 255));
    // Rows 1024 to 1079 under the 1024-pixel-tall blue screen stay transparent.
    EXPECT_EQ(At(result, 1920, 1024), 0u);  // the strip below the shorter screen
    EXPECT_EQ(At(result, 3199, 1079), 0u);
}

TEST_F(ScreenStitching, StackedScreensGoSideBySideLowerOneFirst) {
    const QPixmap result = StitchScreenGrabs(
        {{QPoint(0, 0), Filled(40, 30, Qt::red)}, {QPoint(0, 30), Filled(20, 10, Qt::green)},
         {QPoint(-20, 5), Filled(10, 10, Qt::blue)}});
    // Ordered by x: blue at -20 (10 wide), then green and red at x = 0 (20 + 40 wide), so 10 + 20
    // + 40 = 70; the height is the tallest, 30.
    ASSERT_EQ(result.size(), QSize(70, 30));
    EXPECT_EQ(At(result, 0, 0), qRgb(0, 0, 255));   // x = -20 first
    EXPECT_EQ(At(result, 10, 0), qRgb(0, 255, 0));  // then x = 0, the lower screen (y = 30)
    EXPECT_EQ(At(result, 29, 9), qRgb(0, 255, 0));
    // Green is only 10 tall, so the pixel under it at row 10 is empty.
    EXPECT_EQ(At(result, 10, 10), 0u);
    EXPECT_EQ(At(result, 0, 10), 0u);
    EXPECT_EQ(At(result, 30, 0), qRgb(255, 0, 0));  // then the upper one
    EXPECT_EQ(At(result, 69, 29), qRgb(255, 0, 0));
}

TEST_F(ScreenStitching, MirroredScreensKeepTheLaterGrabAndNoEmptyStrip) {
    const QPixmap result =
        StitchScreenGrabs({{QPoint(0, 0), Filled(30, 20, Qt::red)}, {QPoint(0, 0), Filled(30, 20, Qt::blue)}});
    // Equal corners share one place: 30x20 rather than 60x20, with the later blue grab on top.
    ASSERT_EQ(result.size(), QSize(30, 20));
    EXPECT_EQ(At(result, 15, 10), qRgb(0, 0, 255));
    // No grabs give a null pixmap.
    EXPECT_TRUE(StitchScreenGrabs({}).isNull());
}

TEST_F(ScreenGrabs, AllScreensOfOneScreenDesktopIsTheScreen) {
    ASSERT_EQ(testsupport::RunCommand({"env", "DISPLAY=" + Display(), "xsetroot", "-solid", "#336699"}), 0);
    const QPixmap result = GrabAllScreens();
    // With one screen, the result is that screen's 1920x1080.
    ASSERT_EQ(result.size(), QSize(1920, 1080));
    const QImage image = result.toImage().convertToFormat(QImage::Format_ARGB32);
    for (const QPoint& p : {QPoint(0, 0), QPoint(960, 540), QPoint(1919, 1079)})
        EXPECT_EQ(image.pixel(p), qRgb(0x33, 0x66, 0x99));
}

TEST_F(ScreenGrabs, PrimaryScreenAreaIsClippedToTheScreen) {
    ASSERT_EQ(testsupport::RunCommand({"env", "DISPLAY=" + Display(), "xsetroot", "-solid", "#000000"}), 0);
    testsupport::XColourWindow window(Display(), QRect(1800, 1000, 120, 80), QColor("#ff8000"));
    ASSERT_TRUE(window.WaitShown(false));

    struct Case {
        QRect area;
        QSize size;
        QPoint orange;  // a point of the result inside the window, or (-1, -1)
    };
    // Cases in order: a null area gives the whole screen. The 1750,950 area is clipped to
    // 1920-1750 = 170 by 1080-950 = 130, and the window's corner lands at 50,50. A wholly outside
    // area falls back to the whole screen. A small inside area keeps its 30x40 and misses the
    // window.
    const Case cases[] = {
        {QRect(), {1920, 1080}, {1800, 1000}},
        {QRect(1750, 950, 300, 300), {170, 130}, {50, 50}},   // partly outside: only the part inside
        {QRect(5000, 5000, 10, 10), {1920, 1080}, {1850, 1050}},  // wholly outside: the whole screen
        {QRect(10, 20, 30, 40), {30, 40}, {-1, -1}},
    };
    for (const auto& c : cases) {
        const QPixmap result = GrabPrimaryScreen(c.area);
        ASSERT_EQ(result.size(), c.size) << c.area.x();
        if (c.orange.x() >= 0) {
            EXPECT_EQ(At(result, c.orange.x(), c.orange.y()), qRgb(0xff, 0x80, 0x00));
        }
        // No area starts inside the window, so every result's top-left is the black root.
        EXPECT_EQ(At(result, 0, 0), qRgb(0, 0, 0));
    }
}

// x is the anchor's right edge less the menu width less 4: 100 + 30 - 120 - 4 = 6, and y is the
// anchor's bottom, 200 + 20 = 220.
TEST(MenuPositionBelow, BelowTheAnchorOrAboveWhenThereIsNoRoom) {
    // Right edge 4 px inside the anchor's.
    EXPECT_EQ(MenuPositionBelow(QPoint(100, 200), QSize(30, 20), QSize(120, 300), 1080), QPoint(6, 220));
    // 220 + 300 fits exactly into 520.
    EXPECT_EQ(MenuPositionBelow(QPoint(100, 200), QSize(30, 20), QSize(120, 300), 520), QPoint(6, 220));
    // 220 + 300 = 520 exceeds 519, so the menu opens above the anchor: 200 - 300 = -100.
    EXPECT_EQ(MenuPositionBelow(QPoint(100, 200), QSize(30, 20), QSize(120, 300), 519), QPoint(6, -100));
    // 1040 + 30 + 200 passes 1080, so y = 1040 - 200 = 840; x = 500 + 30 - 100 - 4 = 426.
    EXPECT_EQ(MenuPositionBelow(QPoint(500, 1040), QSize(30, 30), QSize(100, 200), 1080), QPoint(426, 840));
}

TEST_F(ScreenGrabs, ShowMenuBelowOpensTheMenuUnderItsButton) {
    QPushButton button("tool");
    button.setGeometry(300, 300, 40, 30);
    button.show();
    QMenu menu;
    menu.addAction("one");
    menu.addAction("two");
    QPoint shown_at(-1, -1);
    // The test relies on ShowMenuBelow keeping the menu open until this timer reads its position
    // and closes it; otherwise shown_at would stay at -1,-1.
    QTimer::singleShot(100, &menu, [&]() {
        shown_at = menu.pos();
        menu.close();
    });
    ShowMenuBelow(&menu, &button);
    const QPoint anchor = button.mapToGlobal(QPoint(0, 0));
    // Same rule as MenuPositionBelow for the 40x30 button: right edges 4 px apart, top at the
    // button's bottom.
    EXPECT_EQ(shown_at, QPoint(anchor.x() + 40 - menu.width() - 4, anchor.y() + 30));
}

TEST_F(ScreenGrabs, EffectIsRenderedOverTheImageAndOwnedByIt) {
    QImage image(20, 10, QImage::Format_ARGB32);
    image.fill(Qt::red);

    // QPointer turns null when the effect is deleted, which is how ownership is checked.
    QPointer<QGraphicsColorizeEffect> effect = new QGraphicsColorizeEffect;
    effect->setColor(Qt::blue);
    effect->setStrength(1.0);
    const QImage same_size = ApplyEffectToImage(image, effect, 0);
    ASSERT_EQ(same_size.size(), QSize(20, 10));
    EXPECT_NE(same_size.pixel(10, 5), image.pixel(10, 5));
    EXPECT_EQ(qAlpha(same_size.pixel(10, 5)), 255);
    // The effect was deleted with the temporary item it was set on.
    EXPECT_TRUE(effect.isNull());  // consumed with the temporary item

    // A margin of 5 on every side grows 20x10 to 30x20, and the new border is transparent.
    const QImage grown = ApplyEffectToImage(image, new QGraphicsColorizeEffect, 5);
    ASSERT_EQ(grown.size(), QSize(30, 20));
    EXPECT_EQ(qAlpha(grown.pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(grown.pixel(15, 10)), 255);

    // A null effect returns the image unchanged.
    EXPECT_EQ(ApplyEffectToImage(image, nullptr, 3), image);

    QPointer<QGraphicsColorizeEffect> kept = new QGraphicsColorizeEffect;
    // A null image leaves the effect alive, so the test deletes it itself.
    EXPECT_TRUE(ApplyEffectToImage(QImage(), kept, 0).isNull());
    ASSERT_FALSE(kept.isNull());  // a null image leaves the effect with the caller
    delete kept.data();
}

namespace {

std::time_t g_fake_now = 0;
// Handed to SetScreenshotClockForTest so that names follow g_fake_now.
std::time_t FakeClock() { return g_fake_now; }

using testsupport::LocalTm;

}  // namespace

TEST(ScreenshotName, IsImgAndTheLocalDateAndTime) {
    g_fake_now = testsupport::LocalTime(2016, 8, 5, 9, 3, 7);
    SetScreenshotClockForTest(&FakeClock);
    EXPECT_EQ(GenerateScreenshotName(), "img-2016-08-05-09-03-07");
    // nullptr puts the real clock back for the rest of the process.
    SetScreenshotClockForTest(nullptr);

    // The real clock gives a name of the same shape.
    const std::string now = GenerateScreenshotName();
    // A four-digit year gives 23 characters, the same as the fixed sample.
    EXPECT_EQ(now.size(), std::string("img-2016-08-05-09-03-07").size()) << now;
    EXPECT_EQ(now.compare(0, 4, "img-"), 0);
}

TEST(ScreenshotName, FieldsAreNormalisedAndPadded) {
    struct Case {
        std::tm time;
        const char* name;
    };
    // Second 60 is normalised: 23:59:60 on 31 December rolls to the new year, and 12:30:60 on 29
    // February rolls to 12:31:00 on that same day.
    const Case cases[] = {
        {LocalTm(2016, 12, 31, 23, 59, 60), "img-2017-01-01-00-00-00"},  // a leap second rolls into the new year
        {LocalTm(2016, 8, 5, 0, 0, 0), "img-2016-08-05-00-00-00"},
        {LocalTm(2024, 2, 29, 12, 30, 60), "img-2024-02-29-12-31-00"},
        {LocalTm(999, 1, 1, 1, 1, 1), "img-999-01-01-01-01-01"},  // the year is not padded
    };
    for (const auto& c : cases) EXPECT_EQ(FormatScreenshotName(c.time), c.name);
}
