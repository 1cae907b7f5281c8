// The editor's undo history: its bounds, what undo and redo report, and what a push discards.

#include "EditorCanvas.h"

#include "dudaruvovivo/EditAction.h"
#include "dudaruvovivo/EditHistory.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <vector>

using dudaruvovivo::EditAction;
using dudaruvovivo::EditController;
using editortest::EditorCanvas;

namespace {

// Records what happens to every action by its number.
struct Journal {
    // Exercises the undo history through EditController and directly through EditHistory. It
    // checks the counts reported after each change, which actions undo and redo run, which actions
    // get deleted, the 1000-entry limit, records pushed while an action runs, and the bounds on
    // position and size under a random walk. NumberedAction logs each Redo, Undo and its own
    // destruction into a shared Journal under its number. Counts collects every UndoRedoChanged
    // pair. The checks compare the order of calls and deletions, not editor state.
    std::vector<std::string> calls;
    std::vector<int> deleted;
};

class NumberedAction : public EditAction {
public:
    NumberedAction(int n, Journal& journal) : n_(n), journal_(journal) {}
    // Recording the destruction shows which actions the history freed; the Journal must outlive
    // the history holding them.
    ~NumberedAction() override { journal_.deleted.push_back(n_); }
    void Redo(EditController*) override { journal_.calls.push_back("redo " + std::to_string(n_)); }
    void Undo(EditController*) override { journal_.calls.push_back("undo " + std::to_string(n_)); }

private:
    int n_;
    Journal& journal_;
};

class Counts {
public:
    explicit Counts(EditController& editor) {
        QObject::connect(&editor, &EditController::UndoRedoChanged,
                         [this](int u, int r) { seen.emplace_back(u, r); });
    }
    std::vector<std::pair<int, int>> Take() { return std::exchange(seen, {}); }
    std::vector<std::pair<int, int>> seen;
};

}  // namespace

TEST(EditHistory, UndoRedoAndPushWalkThePositionAndReportBothCounts) {
    Journal journal;  // outlives the editor, which deletes the actions
    EditorCanvas canvas;
    auto& editor = canvas.Editor();
    Counts counts(editor);
    // Each push reports one more undo and no redo: (1, 0) through (4, 0).
    for (int i = 1; i <= 4; ++i) editor.PushAction(new NumberedAction(i, journal));
    EXPECT_EQ(counts.Take(), (std::vector<std::pair<int, int>>{{1, 0}, {2, 0}, {3, 0}, {4, 0}}));
    EXPECT_TRUE(journal.calls.empty()) << "a push records a change that is already done";

    editor.Undo();
    editor.Undo();
    editor.Redo();
    EXPECT_EQ(journal.calls, (std::vector<std::string>{"undo 4", "undo 3", "redo 3"}));
    // Undo 4 gives (3, 1), undo 3 gives (2, 2), and redo 3 gives (3, 1) again.
    EXPECT_EQ(counts.Take(), (std::vector<std::pair<int, int>>{{3, 1}, {2, 2}, {3, 1}}));

    // A push after undo discards what was undone, for good.
    editor.PushAction(new NumberedAction(5, journal));
    EXPECT_EQ(journal.deleted, std::vector<int>{4});
    EXPECT_EQ(counts.Take(), (std::vector<std::pair<int, int>>{{4, 0}}));
    testsupport::LogCapture log;
    // Redo at the top logs an error but still reports the unchanged counts.
    editor.Redo();
    EXPECT_EQ(counts.Take(), (std::vector<std::pair<int, int>>{{4, 0}})) << "nothing to redo";
    EXPECT_TRUE(log.Contains("Invalid history pos."));

    // Undoes 5, 3, 2 and 1, which brings the calls to 3 + 4 = 7.
    for (int i = 0; i < 4; ++i) editor.Undo();
    EXPECT_EQ(journal.calls.back(), "undo 1");
    counts.Take();
    testsupport::LogCapture log2;
    // Undo at the bottom still reports (0, 4).
    editor.Undo();
    EXPECT_EQ(counts.Take(), (std::vector<std::pair<int, int>>{{0, 4}})) << "nothing to undo";
    EXPECT_TRUE(log2.Contains("[ERROR]"));
    EXPECT_TRUE(log2.Contains("Invalid history pos."));
    EXPECT_EQ(journal.calls.size(), 7u);
}

TEST(EditHistory, TheThousandAndFirstPushDropsTheOldest) {
    Journal journal;  // outlives the editor, which deletes the actions
    EditorCanvas canvas;
    auto& editor = canvas.Editor();
    // The history holds exactly 1000 actions without deleting any.
    for (int i = 1; i <= 1000; ++i) editor.PushAction(new NumberedAction(i, journal));
    EXPECT_TRUE(journal.deleted.empty());
    Counts counts(editor);
    editor.PushAction(new NumberedAction(1001, journal));
    EXPECT_EQ(journal.deleted, std::vector<int>{1});
    EXPECT_EQ(editor.History().Size(), 1000u);
    EXPECT_EQ(editor.History().Position(), 1000u);
    EXPECT_EQ(counts.Take(), (std::vector<std::pair<int, int>>{{1000, 0}}));
    // The oldest left is the second one.
    for (int i = 0; i < 1000; ++i) editor.Undo();
    EXPECT_EQ(journal.calls.back(), "undo 2");
}

TEST(EditHistory, TheEditorDeletesEveryActionItHolds) {
    Journal journal;
    {
        EditorCanvas canvas;
        // Three actions are held, one of them undone; destroying the canvas deletes all three.
        for (int i = 1; i <= 3; ++i) canvas.Editor().PushAction(new NumberedAction(i, journal));
        canvas.Editor().Undo();
    }
    EXPECT_EQ(journal.deleted.size(), 3u);
}

// An action that records another while it runs (a text editor that loses its focus on the way)
// cannot cut itself out of the history: the late record is dropped.
TEST(EditHistory, ARecordMadeWhileAnActionRunsIsDropped) {
    Journal journal;
    EditorCanvas canvas;
    auto& editor = canvas.Editor();
    class Recording : public EditAction {
    public:
        Recording(Journal& journal) : journal_(journal) {}
        // Each run of this action pushes a new record into the history that is running it.
        void Redo(EditController* e) override { e->PushAction(new NumberedAction(99, journal_)); }
        void Undo(EditController* e) override { e->PushAction(new NumberedAction(98, journal_)); }

    private:
        Journal& journal_;
    };
    editor.PushAction(new NumberedAction(1, journal));
    editor.PushAction(new Recording(journal));
    editor.PushAction(new NumberedAction(3, journal));
    editor.Undo();
    testsupport::LogCapture log;
    // The Undo pushes action 98, which is deleted with a warning instead of cutting off action 3.
    editor.Undo();  // the recording action
    editor.Redo();
    EXPECT_EQ(journal.deleted, (std::vector<int>{98, 99}));
    // Action 99, pushed by the Redo, went the same way: the size stays 3 and position 2 is just
    // past the recording action.
    EXPECT_EQ(editor.History().Size(), 3u);
    EXPECT_EQ(editor.History().Position(), 2u);
    EXPECT_TRUE(log.Contains("[WARNING]"));
    // Action 3 is still there to redo.
    editor.Redo();
    EXPECT_EQ(journal.calls.back(), "redo 3");
}

// Any walk keeps 0 <= position <= size <= 1000.
TEST(EditHistory, StaysConsistentUnderAnyWalk) {
    Journal journal;
    dudaruvovivo::EditHistory history;
    std::uint32_t seed = 12345;
    // A fixed linear congruential sequence keeps the walk the same on every run; the shift drops
    // the low bits.
    auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    for (int step = 0; step < 20000; ++step) {
        // Half the steps push, a quarter step back and a quarter step forward, so the history
        // grows up to its limit.
        switch (next() % 4) {
            case 0:
            case 1: history.Push(new NumberedAction(step, journal)); break;
            case 2: history.StepBack(); break;
            default: history.StepForward(); break;
        }
        ASSERT_LE(history.Position(), history.Size());
        ASSERT_LE(history.Size(), dudaruvovivo::EditHistory::kLimit);
        // Undo and redo counts always add up to the size.
        ASSERT_EQ(history.UndoCount() + history.RedoCount(), static_cast<int>(history.Size()));
    }
}
