// Every dialog of the program, in English and in Russian: the sign-in and second-factor windows,
// the four settings pages, the problem report and the warning boxes. No text may be elided or
// clipped, and the control with the keyboard focus must be drawn differently from the same
// control without it. TALVEX_SHOTS_DIR=<folder> keeps each rendered state there as a PNG.

#include "common/AuthorizationController.h"
#include "common/DispatcherClientImpl.h"
#include "common/FocusFrame.h"
#include "common/Language.h"
#include "common/LoginDialog.h"
#include "common/ReportDialog.h"
#include "common/SecondLoginDialog.h"
#include "common/SettingsController.h"
#include "common/SettingsKeys.h"
#include "common/SettingsTabAccount.h"
#include "common/URLProcessorFactoryImpl.h"
#include "dudaruvovivo/SettingsDialogNative.h"
#include "tests/support/DialogLook.h"
#include "tests/support/SettingsTestSupport.h"
#include "tests/support/StandIn.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitFor.h"

#include <QApplication>
#include <QCheckBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace {

using testsupport::ExpectEveryTextFits;
using testsupport::ExpectFocusIsSeenOnEveryControl;
using testsupport::Shot;

// A warning box's title stands whole in a title bar: the box leaves room for the title set in a
// bold face and, on either side of the centred title, for a title bar's icon and three buttons.
void ExpectTitleHasRoom(QMessageBox* box, const std::string& state) {
    QFont bold = box->font();
    bold.setBold(true);
    const int buttons = 3 * 24 + 24;
    EXPECT_GE(box->width(), QFontMetrics(bold).horizontalAdvance(box->windowTitle()) + 2 * buttons)
        << state << ": \"" << box->windowTitle().toStdString() << "\" in a box " << box->width() << " px wide";
}

// Checks the warning box that `open` brings up (modal or window-modal), then dismisses it.
void CheckWarningBox(const std::string& state, const std::function<void()>& open,
                     const std::function<void(QMessageBox*)>& inspect = {}) {
    bool seen = false;
    QTimer poll;
    auto check = [&] {
        QMessageBox* box = nullptr;
        for (QWidget* top : QApplication::topLevelWidgets())
            if (auto* candidate = qobject_cast<QMessageBox*>(top); candidate && candidate->isVisible()) box = candidate;
        if (!box || seen) return;
        seen = true;
        if (inspect) inspect(box);
        ExpectTitleHasRoom(box, state);
        ExpectEveryTextFits(box, state);
        Shot(box, state);
        ExpectFocusIsSeenOnEveryControl(box, state);
        if (QAbstractButton* ok = box->button(QMessageBox::Ok)) {
            ok->click();
        } else {
            box->close();
        }
    };
    QObject::connect(&poll, &QTimer::timeout, check);
    poll.start(10);
    open();
    if (!seen) {
        EXPECT_TRUE(testsupport::WaitFor([&] { return seen; }, 5000)) << state << ": no warning box";
    }
    poll.stop();
    QApplication::processEvents();
}

class DialogsRead : public ::testing::TestWithParam<int> {
protected:
    static void SetUpTestSuite() { testsupport::EnsureQtAppWithTranslator(); }
    void SetUp() override { Language::SetLanguage(GetParam()); }
    void TearDown() override { Language::SetLanguage(English); }
    std::string Lang() const { return GetParam() == Russian ? "ru" : "en"; }

    void CheckWindow(QWidget* window, const std::string& state) {
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window, testsupport::Scaled(5000)));
        ExpectEveryTextFits(window, state);
        Shot(window, state);
        ExpectFocusIsSeenOnEveryControl(window, state);
    }
};

// The first column, from the left of `area`, that holds near-white ink; -1 when none does.
int FirstInkColumn(const QImage& image, const QRect& area) {
    for (int x = area.left(); x <= area.right(); ++x)
        for (int y = area.top(); y <= area.bottom(); ++y)
            if (qGray(image.pixel(x, y)) > 235) return x;
    return -1;
}

TEST_P(DialogsRead, SignInWindowAndItsLongestErrorInPlace) {
    auto* dialog = new LoginDialog(nullptr, "somebody.with.a.long.name@example.test", "secret", true, false);
    CheckWindow(dialog, "signin-" + Lang());
    QWidget* logo = dialog->findChild<QWidget*>("label_logo");
    QWidget* login = dialog->findChild<QWidget*>("edit_login");
    const QRect logo_at = logo->geometry();
    const QPoint form_at = login->mapTo(dialog, QPoint(0, 0));

    dialog->SetError(AuthorizationController::RateLimitText(23 * 3600));
    QApplication::processEvents();
    const std::string state = "signin-" + Lang() + "-ratelimit";
    ExpectEveryTextFits(dialog, state);
    const QImage shown = Shot(dialog, state);
    // The error keeps its place: neither the logo nor the form moves.
    EXPECT_EQ(logo->geometry(), logo_at) << state;
    EXPECT_EQ(login->mapTo(dialog, QPoint(0, 0)), form_at) << state;
    // The sign stands beside its words, whether they take one line or two.
    auto* label = dialog->findChild<QLabel*>("label_warning");
    QWidget* sign = dialog->findChild<QWidget*>("label_warning_icon");
    const QRect words(label->mapTo(dialog, QPoint(0, 0)), label->size());
    const int ink = FirstInkColumn(shown, words);
    ASSERT_GE(ink, 0) << state;
    const int sign_right = sign->mapTo(dialog, QPoint(sign->width(), 0)).x();
    EXPECT_LE(ink - sign_right, 14) << state << ": the words start " << ink - sign_right << " px from the sign";
    EXPECT_GT(ink, sign_right) << state;
    delete dialog;
}

TEST_P(DialogsRead, SecondFactorWindow) {
    for (bool sms : {true, false}) {
        auto* dialog = new SecondLoginDialog(nullptr, "tsa", nullptr, "somebody.with.a.long.name@example.test", "",
                                             false, sms, nullptr);
        CheckWindow(dialog, std::string(sms ? "second-sms-" : "second-help-") + Lang());
        delete dialog;
    }
}

TEST_P(DialogsRead, ReportWindowAndItsWarnings) {
    ReportDialog dialog("auth@x.example");
    CheckWindow(&dialog, "report-" + Lang());
    CheckWarningBox("report-" + Lang() + "-empty", [&] { dialog.OnButtonSendClicked(); });
}

TEST_P(DialogsRead, EverySettingsPageAndItsWarnings) {
    testsupport::SignedInSettings account("somebody.with.a.long.name@example.test");
    account.parts.settings->Remove(SettingsKeys::kProxy);
    QPointer<SettingsDialogNative> dialog = new SettingsDialogNative(nullptr, account.controller, &account.provider);
    static_cast<settings_dialog::TabAccount*>(dialog->GetTabAccount())->SetCloudUsageInfo({30ull << 30, 25ull << 30});
    auto* tabs = dialog->findChild<QTabWidget*>("tabWidget");
    const char* names[] = {"general", "account", "hotkeys", "network"};
    dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.data(), testsupport::Scaled(5000)));
    for (int page = 0; page < tabs->count(); ++page) {
        tabs->setCurrentIndex(page);
        if (page == 3) {
            dialog->findChild<QRadioButton*>("manual_proxy_radio")->click();
            dialog->findChild<QAbstractButton*>("needauth_checkbox")->click();
        }
        CheckWindow(dialog, std::string("settings-") + names[page] + "-" + Lang());
    }

    // The warning boxes of the Network page.
    tabs->setCurrentIndex(3);
    dialog->findChild<QLineEdit*>("ip_address_edit")->setText("127.0.0.1");
    dialog->findChild<QLineEdit*>("port_edit")->setText("70000");
    CheckWarningBox("settings-proxy-" + Lang(),
                    [&] { dialog->findChild<QPushButton*>("button_proxy_apply")->click(); });
    CheckWarningBox("settings-failed-" + Lang(), [&] { dialog->ShowWarning("Couldn't apply the setting"); });

    // Start at login where the autostart folder cannot be made: the box says why, and the box
    // goes back.
    {
        testsupport::TempHome blocked_home;
        const std::string blocked = blocked_home.Root() + "/config-file";
        testsupport::WriteFile(blocked, "not a folder");
        setenv("XDG_CONFIG_HOME", blocked.c_str(), 1);
        tabs->setCurrentIndex(0);
        auto* startup = dialog->findChild<QCheckBox*>("startup_checkbox");
        ASSERT_FALSE(startup->isChecked());
        CheckWarningBox(
            "settings-autostart-failed-" + Lang(), [&] { startup->click(); },
            [&](QMessageBox* box) {
                const QString why = box->informativeText();
                EXPECT_TRUE(why.contains(QString::fromStdString(blocked + "/autostart"))) << why.toStdString();
                EXPECT_TRUE(why.startsWith(GetParam() == Russian ? "Не удалось создать папку" : "Couldn't create the folder"))
                    << why.toStdString();
            });
        EXPECT_FALSE(startup->isChecked());
    }
    delete dialog.data();
}

// As a new user meets it, signed out: the settings window opens with the keyboard on its page
// titles, and each Tab press visibly moves to the next control.
TEST_P(DialogsRead, TabPressesInTheSettingsWindowAreSeen) {
    testsupport::SignedInSettings signed_in("demo@talvex.test");
    auto controller = std::make_shared<SettingsController>(
        signed_in.parts.settings, AccountInfo(),
        SettingsController::NetworkServices{signed_in.dispatcher, signed_in.factory}, signed_in.parts.Components());
    QPointer<SettingsDialogNative> dialog = new SettingsDialogNative(nullptr, controller, &signed_in.provider);
    dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.data(), testsupport::Scaled(5000)));
    QApplication::setActiveWindow(dialog);
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.data(), testsupport::Scaled(5000)));
    QApplication::processEvents();
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    EXPECT_TRUE(qobject_cast<QTabBar*>(QApplication::focusWidget()));
    for (int press = 0; press < 4; ++press) {
        QWidget* from = QApplication::focusWidget();
        const QImage before = Shot(dialog);
        QTest::keyClick(from, Qt::Key_Tab);
        QWidget* to = QApplication::focusWidget();
        ASSERT_NE(to, from) << "press " << press;
        const QRect part = FocusFrame::FocusedPart(to);
        const QRect around = QRect(to->mapTo(dialog, part.topLeft()), part.size()).adjusted(-4, -4, 4, 4);
        EXPECT_GE(testsupport::DifferingPixels(before, Shot(dialog, "settings-tab" + std::to_string(press) + "-" + Lang()), around),
                  around.width() + around.height())
            << "press " << press << " to " << to->objectName().toStdString();
    }
    delete dialog.data();
}

INSTANTIATE_TEST_SUITE_P(Languages, DialogsRead, ::testing::Values(English, Russian),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == Russian ? std::string("Russian") : std::string("English");
                         });

}  // namespace
