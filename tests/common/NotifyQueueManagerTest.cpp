/*
 * Tests the queue of balloon messages. Push adds a text with an optional payload, and ShowNext
 * shows the oldest entry on the given icon and keeps its payload for GetLastMessage.
 * SetEnabled(false) makes Push drop new entries, and the queue holds at most kMaxQueued of them.
 * RecordingIcon implements the icon interface with no-ops, except ShowMessage, which records the
 * text, the title and the time.
 */
#include "common/NotificationIcon.h"
#include "common/NotifyQueueManager.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class RecordingIcon : public NotificationIconInterface {
public:
    RecordingIcon() : NotificationIconInterface(nullptr) {}
    void SetMenu(NotificationMenuInterface*) override {}
    bool Show(const std::string&) override { return true; }
    bool ShowMessage(const std::string& title, const std::string& message, int msecs) override {
        shown.push_back(message);
        last_title = title;
        last_msecs = msecs;
        return true;
    }
    void SetIcon(NotificationIconInterface::Type) override {}
    void OnUpdateSyncIcon() override {}
    void ApplyCurrentIcon() override {}

    std::vector<std::string> shown;
    std::string last_title;
    int last_msecs = 0;
};

TEST(NotifyQueueManager, ShowsOneBalloonPerCallOldestFirst) {
    testsupport::EnsureQtApp();
    NotifyQueueManager queue;
    RecordingIcon icon;
    // Two entries with the same text are both kept; a repeated message is not merged into the
    // earlier one.
    queue.Push("one", "");
    queue.Push("two", "https://example.invalid/x");
    queue.Push("two", "");
    EXPECT_TRUE(queue.ShowNext(&icon));
    EXPECT_EQ(icon.shown, std::vector<std::string>{"one"});
    EXPECT_EQ(icon.last_title, "Dudaruvovivo Talvex");
    // Each balloon is shown with the fixed title for 1000 ms.
    EXPECT_EQ(icon.last_msecs, 1000);
    EXPECT_TRUE(queue.ShowNext(&icon));
    // GetLastMessage reports the payload of the balloon just shown, or an empty string if that
    // entry had none.
    EXPECT_EQ(queue.GetLastMessage(), "https://example.invalid/x");
    EXPECT_TRUE(queue.ShowNext(&icon));
    EXPECT_EQ(queue.GetLastMessage(), "");
    EXPECT_EQ(icon.shown, (std::vector<std::string>{"one", "two", "two"}));

    queue.Push("link", "https://example.invalid/y");
    EXPECT_TRUE(queue.ShowNext(&icon));
    // On an empty queue ShowNext shows nothing and returns false.
    EXPECT_FALSE(queue.ShowNext(&icon));
    EXPECT_EQ(queue.GetLastMessage(), "https://example.invalid/y") << "an empty queue keeps the last payload";
}

TEST(NotifyQueueManager, SwitchedOffDropsNewBalloonsButKeepsQueuedOnes) {
    testsupport::EnsureQtApp();
    NotifyQueueManager queue;
    RecordingIcon icon;
    queue.Push("before", "");
    // Pushes made while switched off are dropped, but the entry queued before stays and is shown
    // once the queue is switched back on.
    queue.SetEnabled(false);
    queue.Push("while off", "");
    queue.SetEnabled(true);
    EXPECT_TRUE(queue.ShowNext(&icon));
    EXPECT_FALSE(queue.ShowNext(&icon));
    EXPECT_EQ(icon.shown, std::vector<std::string>{"before"});
}

TEST(NotifyQueueManager, CapturesFasterThanTheBalloonsKeepOnlyTheNewestFew) {
    testsupport::EnsureQtApp();
    NotifyQueueManager queue;
    RecordingIcon icon;
    const size_t pushed = 1000;
    // 1000 pushes with no showing in between: the queue never grows past kMaxQueued, keeping the
    // newest entries and dropping the oldest.
    for (size_t i = 0; i < pushed; ++i) {
        queue.Push("link " + std::to_string(i), "https://example.invalid/" + std::to_string(i));
        ASSERT_LE(queue.Size(), NotifyQueueManager::kMaxQueued) << "after push " << i;
    }
    while (queue.ShowNext(&icon)) {
    }
    ASSERT_EQ(icon.shown.size(), NotifyQueueManager::kMaxQueued);
    for (size_t i = 0; i < icon.shown.size(); ++i) {
        // The shown texts run in order from push 1000 - kMaxQueued to push 999; if kMaxQueued were
        // 5, that would be pushes 995 through 999.
        EXPECT_EQ(icon.shown[i], "link " + std::to_string(pushed - NotifyQueueManager::kMaxQueued + i));
    }
    EXPECT_EQ(queue.GetLastMessage(), "https://example.invalid/" + std::to_string(pushed - 1));
}

}  // namespace
