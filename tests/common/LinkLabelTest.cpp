/*
 * Checks LinkLabel in three areas. setText translates only the words between markup tags through
 * the installed Language translator and keeps the link targets. The label wraps its link text in a
 * colour template that is orange only while the label has focus. Each mouse press sends Clicked.
 * The fixture installs a translator once for the suite and sets English again after each test.
 */
#include "common/Language.h"
#include "common/LinkLabel.h"
#include "tests/support/Slowdown.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Every text the label shows starts with this, followed by the link colour.
const QString kTemplateStart = QStringLiteral("<html><head><style type=text/css>a {color: ");

// Rebuilds the whole shown text for a colour and body, so text() can be compared exactly.
QString Wrapped(const QString& color, const QString& body) {
    return kTemplateStart + color + QStringLiteral(";text-decoration: underline;}</style></head><body>") + body +
           QStringLiteral("</body></html>");
}

class LinkLabelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        testsupport::EnsureQtApp();
        // Installed once for the suite, with qApp as its parent.
        static Language* language = new Language(qApp);
        QCoreApplication::installTranslator(language);
    }
    void TearDown() override { Language::SetLanguage(English); }
};

TEST_F(LinkLabelTest, TranslatesOnlyTheWordsBetweenTagsAndKeepsTheTarget) {
    struct Case {
        int language;
        QString given;
        QString expected_link_text;
    };
    const QString anchor = QStringLiteral("<a href=\"https://talvex.invalid/cgi-bin/signup\">%1</a>");
    const Case cases[] = {
        {English, anchor.arg("Sign up"), anchor.arg("Sign up")},
        {Russian, anchor.arg("Sign up"), anchor.arg(QString::fromUtf8("Регистрация"))},
        // Words that the table does not know stay as they are.
        {Russian, anchor.arg("No such words"), anchor.arg("No such words")},
        // Plain text without markup is shown unchanged.
        {Russian, QStringLiteral("Sign up"), QStringLiteral("Sign up")},
        // A ">" with a later "<" is taken for markup, even in plain text.
        {Russian, QStringLiteral("a >Sign up< b"), QString::fromUtf8("a >Регистрация< b")},
    };
    // LinkText is the translated body; text() is that body inside the white template, which is
    // what an unfocused label shows.
    for (const Case& c : cases) {
        Language::SetLanguage(c.language);
        LinkLabel label;
        label.setText(c.given);
        EXPECT_EQ(label.LinkText(), c.expected_link_text) << c.given.toStdString();
        EXPECT_EQ(label.text(), Wrapped("white", c.expected_link_text));
    }
}

TEST_F(LinkLabelTest, LinkIsOrangeWhileFocusedAndWhiteOtherwise) {
    QWidget window;
    auto* other = new QWidget(&window);
    other->setFocusPolicy(Qt::StrongFocus);
    auto* label = new LinkLabel(&window);
    // The label takes focus only for tab reasons, so the test moves focus with TabFocusReason and
    // keeps a second focusable widget to move it to.
    label->setFocusPolicy(Qt::TabFocus);
    label->setText(QStringLiteral("<a href=\"https://x.invalid/\">Go</a>"));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, testsupport::Scaled(5000)));
    window.activateWindow();
    // Focus changes only take effect in the active window, so the test waits for the window to be
    // exposed and then for it to become active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, testsupport::Scaled(5000)));

    label->setFocus(Qt::TabFocusReason);
    EXPECT_TRUE(label->text().startsWith(kTemplateStart + "orange;"));
    // A new text while focused shows white until the next focus change.
    label->setText(QStringLiteral("<a href=\"https://x.invalid/\">Again</a>"));
    EXPECT_TRUE(label->text().startsWith(kTemplateStart + "white;"));
    other->setFocus(Qt::TabFocusReason);
    // Focus leaves and comes back, and only then is the new text shown in orange.
    label->setFocus(Qt::TabFocusReason);
    EXPECT_TRUE(label->text().contains("Again"));
    EXPECT_TRUE(label->text().startsWith(kTemplateStart + "orange;"));
    other->setFocus(Qt::TabFocusReason);
    EXPECT_TRUE(label->text().startsWith(kTemplateStart + "white;"));
}

TEST_F(LinkLabelTest, EveryMouseButtonPressEmitsClickedAndKeepsTheColour) {
    LinkLabel label;
    label.setText(QStringLiteral("<a href=\"https://x.invalid/\">Go</a>"));
    label.resize(100, 20);
    label.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&label, testsupport::Scaled(5000)));
    QSignalSpy clicked(&label, &LinkLabel::Clicked);
    for (Qt::MouseButton button : {Qt::LeftButton, Qt::RightButton, Qt::MiddleButton})
        QTest::mousePress(&label, button, Qt::NoModifier, QPoint(5, 5));
    // Left, right and middle presses each emit Clicked once. The label never had focus, so the
    // colour stays white.
    EXPECT_EQ(clicked.count(), 3);
    EXPECT_TRUE(label.text().startsWith(kTemplateStart + "white;"));
}

}  // namespace
