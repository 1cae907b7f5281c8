// On openbox, every fixed-size dialog of the program, in both languages, asks for neither
// resizing nor maximising (_MOTIF_WM_HINTS), and the window manager then offers neither
// (_NET_WM_ALLOWED_ACTIONS), while moving and closing stay possible. Read with xprop, as a person
// checking a desktop would.

#include "common/DispatcherClientImpl.h"
#include "common/Language.h"
#include "common/LoginDialog.h"
#include "common/ReportDialog.h"
#include "common/SecondLoginDialog.h"
#include "common/SettingsController.h"
#include "common/SettingsKeys.h"
#include "common/URLProcessorFactoryImpl.h"
#include "common/WidgetUtils.h"
#include "common/linux/FixedSizeWindowHints.h"
#include "dudaruvovivo/SettingsDialogNative.h"
#include "tests/support/SettingsTestSupport.h"
#include "tests/support/StandIn.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitFor.h"
#include "tests/support/XTestDisplay.h"

#include <QApplication>
#include <QMessageBox>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using testsupport::RunCommand;
using testsupport::WaitFor;

// Bit masks tested against the Motif hints: the two function bits against word 1, the two
// decoration bits against word 2.
const long kFunctionResize = 1L << 1;
const long kFunctionMaximise = 1L << 4;
const long kDecorationResizeHandle = 1L << 2;
const long kDecorationMaximise = 1L << 6;

// Returns xprop's printed text; its exit code is ignored, so a failed call yields text without the
// property, which the callers' checks then reject.
std::string Xprop(const std::string& display, WId window, const char* property) {
    std::string out;
    RunCommand({"xprop", "-display", display, "-id", std::to_string(window), property}, &out);
    return out;
}

// The five words of "_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x3, 0x24, 0x1a, 0x0, 0x0".
std::vector<long> MotifWords(const std::string& text) {
    std::vector<long> words;
    // An unset property prints no '=', so the result is empty and the size check in
    // ExpectNoMaximise fails with the state named.
    const size_t equals = text.find('=');
    if (equals == std::string::npos) return words;
    // Base 0 in stol accepts the "0x" prefix and skips the space after each comma, so " 0x24"
    // parses as 36.
    std::stringstream list(text.substr(equals + 1));
    std::string word;
    while (std::getline(list, word, ',')) words.push_back(std::stol(word, nullptr, 0));
    return words;
}

// Shows the window, waits until the window manager manages it, then checks both what the program
// asked for (Motif hints) and what the manager grants (allowed actions).
void ExpectNoMaximise(const std::string& display, QWidget* window, const std::string& state) {
    window->show();
    // Taken after show() so the id is that of the native window the window manager sees.
    const WId id = window->winId();
    std::string actions;
    // The window manager writes the allowed actions once it has taken the window on.
    ASSERT_TRUE(WaitFor(
        [&] {
            actions = Xprop(display, id, "_NET_WM_ALLOWED_ACTIONS");
            return actions.find("_NET_WM_ACTION_CLOSE") != std::string::npos;
        },
        10000))
        << state << ": " << actions;
    // Read only after the allowed actions appear, so the hints are those the manager acted on.
    const std::vector<long> motif = MotifWords(Xprop(display, id, "_MOTIF_WM_HINTS"));
    ASSERT_EQ(motif.size(), 5u) << state;
    EXPECT_EQ(motif[0] & 3, 3) << state << ": functions and decorations are both given";
    EXPECT_EQ(motif[1] & (kFunctionResize | kFunctionMaximise), 0) << state << ": functions " << motif[1];
    EXPECT_EQ(motif[2] & (kDecorationResizeHandle | kDecorationMaximise), 0) << state << ": decorations " << motif[2];
    // A substring search, so any allowed action whose name contains MAXIMIZE fails this check.
    EXPECT_EQ(actions.find("MAXIMIZE"), std::string::npos) << state << ": " << actions;
    EXPECT_EQ(actions.find("_NET_WM_ACTION_RESIZE"), std::string::npos) << state << ": " << actions;
    EXPECT_NE(actions.find("_NET_WM_ACTION_MOVE"), std::string::npos) << state << ": " << actions;
}

TEST(FixedSizeWindowHints, EveryFixedDialogOffersNoMaximiseOnOpenbox) {
    const auto& x = testsupport::QtOnPrivateXvfb();
    ASSERT_TRUE(x.Running());
    testsupport::BackgroundProcess openbox({"openbox", "--sm-disable"}, {"DISPLAY=" + x.Display()});
    // Openbox sets this root property once it runs; dialogs shown earlier would get no allowed
    // actions and time out.
    ASSERT_TRUE(WaitFor(
        [&] {
            std::string out;
            RunCommand({"xprop", "-display", x.Display(), "-root", "_NET_SUPPORTING_WM_CHECK"}, &out);
            return out.find("window id") != std::string::npos;
        },
        10000));
    // The translator is needed before the language switch below, so the Russian pass shows
    // translated texts.
    testsupport::EnsureQtAppWithTranslator();

    testsupport::SignedInSettings account("demo@talvex.test");

    // The factories are built inside the loop, so each window is created after its language is
    // set.
    for (int language : {English, Russian}) {
        Language::SetLanguage(language);
        const std::string lang = language == Russian ? " ru" : " en";
        // The settings factory captures the account by reference; the account outlives both
        // language passes.
        const std::vector<std::pair<std::string, std::function<QWidget*()>>> windows = {
            {"sign-in", [] { return new LoginDialog(nullptr, "demo@talvex.test", "secret", true, false); }},
            {"second factor",
             [] { return new SecondLoginDialog(nullptr, "tsa", nullptr, "demo@talvex.test", "", false, true, nullptr); }},
            {"report", [] { return new ReportDialog("demo@talvex.test"); }},
            {"settings", [&] { return new SettingsDialogNative(nullptr, account.controller, &account.provider); }},
            {"warning box",
             [] {
                 auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Dudaruvovivo Talvex"),
                                             QStringLiteral("Incorrect proxy settings"), QMessageBox::Ok);
                 // Applied as the program fits its own message boxes, so the box is checked in the
                 // size it really shows.
                 widget_utils::FitMessageBox(box);
                 return box;
             }},
        };
        for (const auto& [name, make] : windows) {
            QWidget* window = make();
            // Keeps the widget from deleting itself, so the explicit delete below is its only
            // deletion.
            window->setAttribute(Qt::WA_DeleteOnClose, false);
            ExpectNoMaximise(x.Display(), window, name + lang);
            delete window;
            // Lets queued events for the deleted window run before the next one is built.
            QApplication::processEvents();
        }
    }
    // Leaves the process language at English for tests that run after this one.
    Language::SetLanguage(English);
}

}  // namespace
