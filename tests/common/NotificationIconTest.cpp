/*
 * Tests the tray icon classes built on the Qt system tray: the built-in images, how a state picks
 * and applies its image, the sync animation's frame cycle, clicks and the menu, and the dark and
 * light variants of the themed icon. CountingIcon wraps either icon class and counts calls to
 * ApplyCurrentIcon, so a test can tell when an image was applied again. Each test first makes sure
 * a Qt application exists.
 */
#include "common/NotificationIcon.h"
#include "dudaruvovivo/NotificationMenuDudaruvovivo.h"
#include "tests/support/TestSupport.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

template <class Base>
class CountingIcon : public Base {
public:
    CountingIcon() : Base(nullptr) {}
    // Counts the call, then still runs the base, so the tray image changes as it would without the
    // wrapper.
    void ApplyCurrentIcon() override {
        ++applied;
        Base::ApplyCurrentIcon();
    }
    int applied = 0;
};

using SimpleIcon = CountingIcon<NotificationIconQt<IconSimple>>;

TEST(NotificationIcon, TheImagesOfTheNormalStateAreBuiltIn) {
    testsupport::EnsureQtApp();
    IconSimple plain;
    plain.Load("tl_dudaruvovivo_icon_normal");
    EXPECT_FALSE(plain.Get().pixmap(22, 22).isNull());

    // The themed icon starts dark, and switching it to light must give a different image for the
    // same name.
    IconAppindQt themed;
    themed.Load("tl_dudaruvovivo_icon_normal");
    ASSERT_TRUE(themed.IsDark());
    const QImage dark = themed.Get().pixmap(22, 22).toImage();
    themed.SetDark(false);
    const QImage light = themed.Get().pixmap(22, 22).toImage();
    ASSERT_FALSE(dark.isNull());
    ASSERT_FALSE(light.isNull());
    EXPECT_NE(dark, light);

    // A name with no built-in image yields a null pixmap rather than failing.
    IconSimple missing;
    missing.Load("tl_cloud_tray_icon_error");
    EXPECT_TRUE(missing.Get().pixmap(22, 22).isNull());
}

TEST(NotificationIcon, SettingAStateAppliesItsImageOnceAndShowTurnsItVisible) {
    testsupport::EnsureQtApp();
    SimpleIcon icon;
    EXPECT_EQ(icon.State(), NotificationIconInterface::Initial);
    EXPECT_EQ(icon.CurrentIcon(), nullptr);
    icon.ApplyCurrentIcon();  // nothing to show yet, must not fail
    icon.applied = 0;

    // Show moves the state from Initial to Normal, sets the tooltip, applies the image exactly
    // once and makes the tray icon visible.
    EXPECT_TRUE(icon.Show("Dudaruvovivo Talvex 16.08.0035"));
    EXPECT_EQ(icon.State(), NotificationIconInterface::Normal);
    EXPECT_TRUE(icon.TrayIcon().isVisible());
    EXPECT_EQ(icon.TrayIcon().toolTip(), "Dudaruvovivo Talvex 16.08.0035");
    EXPECT_FALSE(icon.TrayIcon().icon().isNull());
    EXPECT_EQ(icon.applied, 1);

    icon.SetIcon(NotificationIconInterface::Normal);
    EXPECT_EQ(icon.applied, 1) << "the same state again changes nothing";
}

TEST(NotificationIcon, TheSyncAnimationRunsOnlyInItsState) {
    testsupport::EnsureQtApp();
    SimpleIcon icon;
    // Entering Sync starts the animation at frame 0, and each OnUpdateSyncIcon steps one frame.
    // With three frames, the third step wraps back to frame 0 and to the first frame's icon.
    icon.SetIcon(NotificationIconInterface::Sync);
    EXPECT_TRUE(icon.AnimationRunning());
    EXPECT_EQ(icon.FrameIndex(), 0);
    const auto* first = icon.CurrentIcon();
    icon.OnUpdateSyncIcon();
    icon.OnUpdateSyncIcon();
    EXPECT_EQ(icon.FrameIndex(), 2);
    icon.OnUpdateSyncIcon();
    EXPECT_EQ(icon.FrameIndex(), 0);
    EXPECT_EQ(icon.CurrentIcon(), first);
    icon.OnUpdateSyncIcon();
    const auto* showing = icon.CurrentIcon();

    // Leaving Sync stops the animation and applies the image once more, keeping the frame that was
    // showing.
    const int before = icon.applied;
    icon.SetIcon(NotificationIconInterface::Initial);
    EXPECT_FALSE(icon.AnimationRunning());
    EXPECT_EQ(icon.CurrentIcon(), showing) << "Initial keeps the frame that was showing";
    EXPECT_EQ(icon.applied, before + 1);
}

TEST(NotificationIcon, ClicksAndTheMenu) {
    testsupport::EnsureQtApp();
    SimpleIcon icon;
    icon.Show("tip");
    QSignalSpy left(&icon, &NotificationIconInterface::LeftClicked);
    QSignalSpy balloon(&icon, &NotificationIconInterface::BalloonClicked);
    // Only the single-click Trigger counts as a left click; the double and middle clicks add
    // nothing. A click on the balloon message maps to BalloonClicked.
    Q_EMIT icon.TrayIcon().activated(QSystemTrayIcon::Trigger);
    Q_EMIT icon.TrayIcon().activated(QSystemTrayIcon::DoubleClick);
    Q_EMIT icon.TrayIcon().activated(QSystemTrayIcon::MiddleClick);
    Q_EMIT icon.TrayIcon().messageClicked();
    EXPECT_EQ(left.count(), 1);
    EXPECT_EQ(balloon.count(), 1);

    // SetMenu installs the menu's own QMenu as the tray icon's context menu.
    NotificationMenuDudaruvovivo menu;
    icon.SetMenu(&menu);
    EXPECT_EQ(icon.TrayIcon().contextMenu(), menu.GetMenu());
    const int before = icon.applied;
    menu.Action(kMenuSettings)->trigger();
    EXPECT_EQ(icon.applied, before + 1) << "choosing any item sets the image again";
}

TEST(NotificationIcon, TheThemedIconFollowsTheTheme) {
    testsupport::EnsureQtApp();
    CountingIcon<NotificationIconQtWithDark<IconAppindQt>> icon;
    icon.Show("tip");
    ASSERT_TRUE(icon.CurrentIcon()->IsDark());
    const int before = icon.applied;
    // TestTheme acts as a theme change. Asking for dark while already dark applies nothing; asking
    // for light switches the image and applies it once.
    icon.TestTheme(true);
    EXPECT_EQ(icon.applied, before);
    icon.TestTheme(false);
    EXPECT_FALSE(icon.CurrentIcon()->IsDark());
    EXPECT_EQ(icon.applied, before + 1);
}

}  // namespace
