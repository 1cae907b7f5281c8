// Every text of the two sign-in windows fits its widget, in English and in Russian, with the fonts
// the system has (the font the forms name may be missing, and the one that stands in is wider).
// TALVEX_SHOTS_DIR=<folder> also saves each rendered state there as a PNG, for a person to look at.

#include "common/AuthorizationController.h"
#include "common/Language.h"
#include "common/LinkLabel.h"
#include "common/LoginDialog.h"
#include "common/SecondLoginDialog.h"
#include "tests/support/DialogLook.h"
#include "tests/support/Slowdown.h"
#include "tests/support/TestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QStyle>
#include <QStyleOptionButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using testsupport::ExpectEveryTextFits;
using testsupport::NeededWidth;

// The error texts the windows can show, as the authorization controller and the dialogs make them
// (the longest rate-limit text included).
std::vector<std::string> ErrorTexts() {
    return {Language::Translate("Unable to sign in to the cloud"),
            Language::Translate("Connection error"),
            AuthorizationController::RateLimitText(50 * 60),
            AuthorizationController::RateLimitText(59),
            AuthorizationController::RateLimitText(23 * 3600),
            Language::Translate("Invalid username or password"),
            Language::Translate("Invalid confirmation code"),
            Language::Translate("SSL error"),
            Language::Translate("Failed load captcha image")};
}

// A press on a link's row, beside its words, is no click on the link.
void ExpectLinksTakeNoPressBesideTheirWords(QWidget* window, const std::string& state) {
    for (LinkLabel* link : window->findChildren<LinkLabel*>()) {
        if (!link->isVisibleTo(window)) continue;
        const int words_end = link->contentsRect().left() + NeededWidth(link);
        const QPoint beside = link->mapTo(window, QPoint(words_end + 12, link->height() / 2));
        if (beside.x() >= window->width()) continue;
        QSignalSpy clicked(link, &LinkLabel::Clicked);
        QWidget* target = window->childAt(beside);
        if (!target) target = window;
        QTest::mousePress(target, Qt::LeftButton, Qt::NoModifier, target->mapFrom(window, beside));
        QTest::mouseRelease(target, Qt::LeftButton, Qt::NoModifier, target->mapFrom(window, beside));
        EXPECT_EQ(clicked.count(), 0) << state << ": " << link->objectName().toStdString() << " takes a press beside it";
    }
}

void SaveShot(QWidget* window, const std::string& name) {
    const char* folder = std::getenv("TALVEX_SHOTS_DIR");
    if (folder && *folder) window->grab().save(QString::fromStdString(std::string(folder) + "/" + name + ".png"));
}

// The terms box's tick is dark on the white box: ticking it darkens a good many of the box's pixels.
void ExpectTheTickPlainlyVisible(LoginDialog* dialog) {
    auto* box = dialog->findChild<QCheckBox*>("checkbox");
    QStyleOptionButton option;
    option.initFrom(box);
    const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
    auto dark_pixels = [&] {
        const QImage image =
            dialog->grab().toImage().copy(indicator.translated(box->mapTo(dialog, QPoint(0, 0))));
        int dark = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) dark += qGray(image.pixel(x, y)) < 110;
        return dark;
    };
    const int ticked = dark_pixels();
    box->setChecked(false);
    QApplication::processEvents();
    const int unticked = dark_pixels();
    EXPECT_GE(ticked - unticked, 10) << ticked << " against " << unticked;
    box->setChecked(true);
}

class SignInFormsFit : public ::testing::TestWithParam<int> {
protected:
    static void SetUpTestSuite() {
        setenv("DISPLAY", ":99999", 1);  // the Caps Lock query must not reach a shared X server
        testsupport::EnsureQtApp();
        static Language* language = new Language(nullptr);
        QCoreApplication::installTranslator(language);
    }
    void SetUp() override { Language::SetLanguage(GetParam()); }
    void TearDown() override { Language::SetLanguage(English); }
    std::string Lang() const { return GetParam() == Russian ? "ru" : "en"; }

    // Shows the window, then for its resting state and every error text checks and saves it.
    void CheckEveryState(QWidget* window, const std::string& name, const std::function<void(const std::string&)>& error) {
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window, testsupport::Scaled(5000)));
        ExpectEveryTextFits(window, name + " " + Lang());
        ExpectLinksTakeNoPressBesideTheirWords(window, name + " " + Lang());
        SaveShot(window, name + "-" + Lang());
        int n = 0;
        for (const std::string& text : ErrorTexts()) {
            error(text);
            QApplication::processEvents();
            ExpectEveryTextFits(window, name + " " + Lang() + " error " + text);
            SaveShot(window, name + "-" + Lang() + "-error" + std::to_string(n++));
        }
    }
};

TEST_P(SignInFormsFit, SignInWindow) {
    auto* dialog = new LoginDialog(nullptr, "somebody.with.a.long.name@example.test", "secret", true, false);
    CheckEveryState(dialog, "signin", [dialog](const std::string& text) { dialog->SetError(text); });
    ExpectTheTickPlainlyVisible(dialog);
    delete dialog;
}

TEST_P(SignInFormsFit, SecondFactorWindowWithAndWithoutTheSms) {
    for (bool sms : {true, false}) {
        auto* dialog = new SecondLoginDialog(nullptr, "tsa", nullptr, "somebody.with.a.long.name@example.test", "",
                                             false, sms, nullptr);
        CheckEveryState(dialog, sms ? "second-sms" : "second-help",
                        [dialog](const std::string& text) { dialog->SetError(text); });
        delete dialog;
    }
}

// The pixels of a rendered widget whose colour is near white (ink on the blue dialog) span the
// returned columns; an empty range when there are none.
std::pair<int, int> WhiteColumns(const QImage& image) {
    int first = image.width(), last = -1;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qGray(image.pixel(x, y)) > 235) {
                first = std::min(first, x);
                last = std::max(last, x);
            }
    return {first, last};
}

TEST(SignInPictures, TheLogoSitsInTheMiddle) {
    testsupport::EnsureQtApp();
    auto* dialog = new LoginDialog(nullptr, "a@b.test", "secret", true, false);
    dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog, testsupport::Scaled(5000)));
    QApplication::processEvents();

    QWidget* logo = dialog->findChild<QLabel*>("label_logo");
    const QImage shown = dialog->grab(logo->geometry()).toImage();
    const auto ink = WhiteColumns(shown);
    ASSERT_LT(ink.first, ink.second);
    EXPECT_NEAR(ink.first, shown.width() - 1 - ink.second, 2) << ink.first << ".." << ink.second;
    const int logo_centre = logo->mapTo(dialog, logo->rect().center()).x();
    EXPECT_NEAR(logo_centre, dialog->width() / 2, 2);

    delete dialog;
}

INSTANTIATE_TEST_SUITE_P(Languages, SignInFormsFit, ::testing::Values(English, Russian),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == Russian ? std::string("Russian") : std::string("English");
                         });

}  // namespace
