/*
 * Tests GetClipboardText in two cases: with no Qt application it returns an empty string and logs,
 * and on a private X server it reads back text that xclip placed on the clipboard. Both tests skip
 * if an application already exists, so they pass only when run before any test creates one.
 */
#include "common/CloudUtils.h"

#include "tests/support/TestSupport.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using testsupport::LogCapture;

// Runs first in a whole-binary run: no QApplication exists yet.
TEST(Clipboard, WithoutAnApplicationTheTextIsEmptyAndLogged) {
    // Skip rather than fail, because once an application exists in this process the no-application
    // path cannot be reached.
    if (QCoreApplication::instance()) GTEST_SKIP() << "an application already exists in this process";
    LogCapture capture;
    EXPECT_EQ(GetClipboardText(), "");
    EXPECT_TRUE(capture.Contains("Failed to get appliction clipboard."));
}

TEST(Clipboard, ReadsWhatAnotherProgramPutOnTheClipboard) {
    if (QCoreApplication::instance()) GTEST_SKIP() << "needs its own process on a private X server";
    testsupport::XvfbServer server;
    ASSERT_TRUE(server.Running());
    server.Export();
    testsupport::EnsureQtApp();
    testsupport::TempHome home;
    const std::string text = "https://example.invalid/s/\xD0\xBF\xD1\x80\xD0\xB8";
    testsupport::WriteFile(home.Root() + "/clip.txt", text);
    // With -quiet, xclip stays in the foreground serving the selection, and it is kept alive only
    // while this object lives.
    testsupport::BackgroundProcess xclip(
        {"xclip", "-selection", "clipboard", "-quiet", "-i", home.Root() + "/clip.txt"},
        {"DISPLAY=" + server.Display()});
    std::string got;
    // Polls up to 100 times at 50 ms, about 5 s in all, because xclip takes the selection
    // asynchronously. The loop stops as soon as the text matches.
    for (int i = 0; i < 100 && got != text; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        got = GetClipboardText();
    }
    EXPECT_EQ(got, text);
}
