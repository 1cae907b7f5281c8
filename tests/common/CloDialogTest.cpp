/*
 * Tests dialog window behaviour: Show opens a CloDialog without modality, Activate brings a window
 * to the front, and both sign-in dialogs carry the program's icon resource. Each test first makes
 * sure a Qt application exists, since widgets cannot be built without one.
 */
#include "common/CloDialog.h"
#include "common/LoginDialog.h"
#include "common/SecondLoginDialog.h"
#include "tests/support/Slowdown.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QTest>

#include <gtest/gtest.h>

#include <vector>

TEST(CloDialog, ShowsModelesslyAndComesToTheFrontWhenActivated) {
    testsupport::EnsureQtApp();
    CloDialog first;
    CloDialog second(nullptr, Qt::Tool);
    EXPECT_TRUE(second.windowFlags().testFlag(Qt::Tool));
    first.Show();
    EXPECT_TRUE(first.isVisible());
    EXPECT_FALSE(first.isModal());
    second.Show();
    // Activation is awaited only after the window is exposed, and each wait is scaled by the test
    // slowdown factor so slow machines do not fail it.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&second, testsupport::Scaled(5000)));
    second.Activate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&second, testsupport::Scaled(5000)));
    first.Activate();
    EXPECT_TRUE(QTest::qWaitForWindowActive(&first, testsupport::Scaled(5000)));
    EXPECT_EQ(QApplication::activeWindow(), &first);
}

TEST(CloDialog, TheSignInWindowsCarryTheProgramsIcon) {
    testsupport::EnsureQtApp();
    auto* sign_in = new LoginDialog(nullptr, "", "", false, false);
    auto* second = new SecondLoginDialog(nullptr, "tsa", nullptr, "a@b.test", "", false, true, nullptr);
    for (QDialog* dialog : std::vector<QDialog*>{sign_in, second}) {
        SCOPED_TRACE(dialog->metaObject()->className());
        // QIcon objects cannot be compared by content, so both icons are rendered at 22x22 and
        // compared as images.
        const QImage icon = dialog->windowIcon().pixmap(22, 22).toImage();
        ASSERT_FALSE(icon.isNull());
        EXPECT_EQ(icon, QIcon(":/tl_dudaruvovivo_icon_normal.png").pixmap(22, 22).toImage());
        delete dialog;
    }
}
