/*
 * Drives the native global hotkeys on a private Xvfb by pressing keys with xdotool and watching
 * which capture kinds the callback reports. The fixture builds a fresh NativeHotkeys for each
 * test, and its callback appends to caught_. Press clears that list, sends the keys, then pumps
 * the Qt event loop until the expected count arrives or a deadline passes. OtherClient opens its
 * own X connection and tries the same key grabs, so a grab it gets proves the hotkeys do not hold
 * that combination. The tests cover lock-key variants, switching off, conflicts with another
 * client, a key without a keycode, replacement and destruction.
 */
#include "common/linux/NativeHotkeys.h"
#include "common/linux/QxtGlobalShortcut.h"
#include "tests/support/Slowdown.h"
#include "tests/support/TestSupport.h"
#include "tests/support/XTestDisplay.h"

#include <QApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace {

const int kCtrlShift = Qt::ControlModifier | Qt::ShiftModifier;

class HotkeysOnX : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testsupport::QtOnPrivateXvfb(); }

    void SetUp() override {
        // Key grabs need the X platform plugin; under any other platform the checks below would
        // say nothing about the server.
        ASSERT_TRUE(QApplication::platformName() == "xcb");
        // Held through a shared_ptr so a test can destroy it mid-test with reset(); the callback
        // only records each kind, in the order delivered.
        hotkeys_ = std::make_shared<NativeHotkeys>([this](dudaruvovivo::ScreenType type) { caught_.push_back(type); });
    }

    // Presses keys with xdotool, then lets the GUI thread see what the server delivered.
    std::vector<int> Press(const std::vector<std::string>& keys, size_t expected) {
        caught_.clear();
        for (const auto& k : keys) EXPECT_EQ(testsupport::RunCommand({"xdotool", "key", k}), 0) << k;
        // A positive case waits up to 5000 scaled milliseconds and stops early once enough
        // arrived; a negative case (expected 0) always waits the full 700, since only the lapse of
        // time shows that nothing came.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(testsupport::Scaled(expected ? 5000 : 700));
        while (std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            if (expected && caught_.size() >= expected) break;
            QThread::msleep(10);
        }
        // The kinds come back as ints; the tests expect Full, Area and Window as 1, 2 and 3.
        return std::vector<int>(caught_.begin(), caught_.end());
    }

    void RegisterDefaults() {
        for (auto type : {dudaruvovivo::Full, dudaruvovivo::Area, dudaruvovivo::Window})
            ASSERT_TRUE(hotkeys_->Register(type, Hotkeys::DefaultHotkey(type)));
    }

    std::shared_ptr<NativeHotkeys> hotkeys_;
    std::vector<dudaruvovivo::ScreenType> caught_;
};

// A second X client, as another program on the desktop would be.
class OtherClient {
public:
    OtherClient() : display_(XOpenDisplay(nullptr)) {}
    ~OtherClient() {
        if (display_) XCloseDisplay(display_);
    }
    // Grabs Ctrl+Shift+<keysym> with the given lock mask; true when the server accepted it.
    bool Grab(KeySym keysym, unsigned lock_mask) {
        // Static because only a captureless lambda converts to the XErrorHandler function pointer,
        // so the flag cannot be captured.
        static bool failed;
        failed = false;
        XErrorHandler previous = XSetErrorHandler([](Display*, XErrorEvent*) -> int {
            failed = true;
            return 0;
        });
        XGrabKey(display_, XKeysymToKeycode(display_, keysym), ControlMask | ShiftMask | lock_mask,
                 DefaultRootWindow(display_), True, GrabModeAsync, GrabModeAsync);
        // Makes the server process the grab now, so any error for it reaches this handler before
        // the previous one is put back.
        XSync(display_, False);
        XSetErrorHandler(previous);
        return !failed;
    }
    Display* display_;
};

TEST_F(HotkeysOnX, EachDefaultCombinationReachesItsCaptureKind) {
    RegisterDefaults();
    EXPECT_EQ(Press({"ctrl+shift+5"}, 1), std::vector<int>{1});
    EXPECT_EQ(Press({"ctrl+shift+6"}, 1), std::vector<int>{2});
    EXPECT_EQ(Press({"ctrl+shift+7"}, 1), std::vector<int>{3});
}

TEST_F(HotkeysOnX, LockKeysDoNotMatterButAnExtraModifierDoes) {
    RegisterDefaults();
    // Num Lock and Caps Lock are toggled around the press, so the grab must cover the variants
    // with each lock modifier set.
    EXPECT_EQ(Press({"Num_Lock", "ctrl+shift+5", "Num_Lock"}, 1), std::vector<int>{1});
    EXPECT_EQ(Press({"Caps_Lock", "ctrl+shift+6", "Caps_Lock"}, 1), std::vector<int>{2});
    EXPECT_EQ(Press({"Num_Lock", "Caps_Lock", "ctrl+shift+7", "Caps_Lock", "Num_Lock"}, 1), std::vector<int>{3});
    // An extra Alt or a missing Shift must not match; nothing is expected, so each of these waits
    // the full short window.
    EXPECT_TRUE(Press({"ctrl+alt+shift+5"}, 0).empty());
    EXPECT_TRUE(Press({"ctrl+5"}, 0).empty());
}

TEST_F(HotkeysOnX, SwitchedOffCombinationsAreGivenBackAndTakenAgain) {
    RegisterDefaults();
    // Switching off gives the grabs back to the server rather than only ignoring the keys.
    hotkeys_->SetEnabled(false);
    EXPECT_FALSE(hotkeys_->IsGrabbed(dudaruvovivo::Full));
    {
        OtherClient other;  // the combination is free for others now
        EXPECT_TRUE(other.Grab(XK_5, 0));
    }
    // The other client's connection closed at the end of the block, so its grab is gone and the
    // switched-off hotkeys report nothing.
    EXPECT_TRUE(Press({"ctrl+shift+5"}, 0).empty());
    // The combination is free again, so switching on can take it.
    hotkeys_->SetEnabled(true);
    EXPECT_TRUE(hotkeys_->IsGrabbed(dudaruvovivo::Full));
    EXPECT_EQ(Press({"ctrl+shift+5"}, 1), std::vector<int>{1});
}

TEST_F(HotkeysOnX, ACombinationHeldByAnotherClientIsReportedAndNothingStaysGrabbed) {
    OtherClient other;
    ASSERT_TRUE(other.Grab(XK_5, Mod2Mask));  // only the Num Lock variant is taken
    testsupport::LogCapture log;
    // Registration has to cover every lock variant, and one taken variant makes the whole
    // registration fail.
    EXPECT_FALSE(hotkeys_->Register(dudaruvovivo::Full, Hotkeys::DefaultHotkey(dudaruvovivo::Full)));
    EXPECT_TRUE(log.Contains("[WARNING]"));
    EXPECT_TRUE(log.Contains("QxtGlobalShortcut failed to register:Ctrl+Shift+5"));
    EXPECT_FALSE(hotkeys_->IsGrabbed(dudaruvovivo::Full));
    // The variants that did go through were rolled back: the other client can take them.
    EXPECT_TRUE(other.Grab(XK_5, 0));
    // With the plain and Caps Lock variants free, no part of the failed registration was left
    // behind.
    EXPECT_TRUE(other.Grab(XK_5, LockMask));

    // Another kind registers normally beside the failed one.
    EXPECT_TRUE(hotkeys_->Register(dudaruvovivo::Area, Hotkeys::DefaultHotkey(dudaruvovivo::Area)));
    EXPECT_EQ(Press({"ctrl+shift+6"}, 1), std::vector<int>{2});
}

TEST_F(HotkeysOnX, AKeyWithoutKeycodeIsNeverGrabbed) {
    testsupport::LogCapture log;
    ASSERT_EQ(QxtGlobalShortcutPrivate::KeyToKeycode(Qt::Key_F35), 0u) << "the test needs a key the keymap lacks";
    // Qt::Key_F35 maps to keycode 0 here, as the assertion above checks, so registration must
    // refuse it.
    EXPECT_FALSE(hotkeys_->Register(dudaruvovivo::Full, HotkeyInfo(Qt::Key_F35, kCtrlShift)));
    EXPECT_FALSE(hotkeys_->IsGrabbed(dudaruvovivo::Full));
    // Keycode 0 would have been AnyKey: every Ctrl+Shift combination would be ours.
    OtherClient other;
    // Ctrl+Shift+9 being free shows that no catch-all grab was made.
    EXPECT_TRUE(other.Grab(XK_9, 0));
}

TEST_F(HotkeysOnX, AClearedHotkeyCanBeSetAgainAndAReplacedOneStopsFiring) {
    EXPECT_FALSE(hotkeys_->Unregister(dudaruvovivo::Area));  // never registered

    RegisterDefaults();
    ASSERT_TRUE(hotkeys_->Unregister(dudaruvovivo::Area));
    // Unregistering releases the grab, so the Area combination no longer fires.
    EXPECT_TRUE(Press({"ctrl+shift+6"}, 0).empty());
    // A cleared kind has no grab left to give back, but it can be set again.
    {
        testsupport::LogCapture log;
        EXPECT_FALSE(hotkeys_->Unregister(dudaruvovivo::Area));
        // The 2 in the message is the Area kind, as its Press result shows.
        EXPECT_TRUE(log.Contains("Failed Unregister hotkey 2.")) << log.Text();
    }
    EXPECT_TRUE(hotkeys_->Register(dudaruvovivo::Area, HotkeyInfo(Qt::Key_F2, Qt::AltModifier)));
    EXPECT_EQ(Press({"alt+F2"}, 1), std::vector<int>{2});

    // Registering the same combination again for a kind keeps it working.
    EXPECT_TRUE(hotkeys_->Register(dudaruvovivo::Full, Hotkeys::DefaultHotkey(dudaruvovivo::Full)));
    EXPECT_EQ(Press({"ctrl+shift+5"}, 1), std::vector<int>{1});
    // A new combination for a kind that already has one replaces it: the old one stops firing and
    // the new one reports the same kind.
    EXPECT_TRUE(hotkeys_->Register(dudaruvovivo::Full, HotkeyInfo(Qt::Key_F3, Qt::AltModifier)));
    EXPECT_TRUE(Press({"ctrl+shift+5"}, 0).empty());
    EXPECT_EQ(Press({"alt+F3"}, 1), std::vector<int>{1});
}

TEST_F(HotkeysOnX, DestroyingTheHotkeysReleasesEveryGrab) {
    RegisterDefaults();
    // Dropping the only owner destroys the NativeHotkeys.
    hotkeys_.reset();
    OtherClient other;
    EXPECT_TRUE(other.Grab(XK_5, 0));
    // Each kind is checked under a different lock mask, covering the plain, Num Lock with Caps
    // Lock, and Caps Lock variants.
    EXPECT_TRUE(other.Grab(XK_6, Mod2Mask | LockMask));
    EXPECT_TRUE(other.Grab(XK_7, LockMask));
}

}  // namespace
