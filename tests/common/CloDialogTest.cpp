#include "common/CloDialog.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

TEST(CloDialog, ShowsModelesslyAndComesToTheFrontWhenActivated) {
    testsupport::EnsureQtApp();
    CloDialog first;
    CloDialog second(nullptr, Qt::Tool);
    EXPECT_TRUE(second.windowFlags().testFlag(Qt::Tool));
    first.Show();
    EXPECT_TRUE(first.isVisible());
    EXPECT_FALSE(first.isModal());
    second.Show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&second));
    second.Activate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&second));
    first.Activate();
    EXPECT_TRUE(QTest::qWaitForWindowActive(&first));
    EXPECT_EQ(QApplication::activeWindow(), &first);
}
