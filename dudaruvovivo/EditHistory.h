#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

namespace dudaruvovivo {

class EditAction;

// The editor's bounded, linear undo history: the actions oldest first and a position, the number of
// actions that are done. After every call 0 <= position <= size <= limit.
class EditHistory {
public:
    static constexpr std::uint64_t kLimit = 1000;

    EditHistory();
    ~EditHistory();
    EditHistory(const EditHistory&) = delete;
    EditHistory& operator=(const EditHistory&) = delete;

    // Records an action that is already done and takes ownership: the undone actions after the
    // position are deleted, and beyond the limit the oldest one goes.
    void Push(EditAction* action);

    // The action to undo, with the position already moved back; null at the start.
    EditAction* StepBack();
    // The action to redo, with the position already moved on; null at the end.
    EditAction* StepForward();

    std::uint32_t Position() const { return position_; }
    std::size_t Size() const { return actions_.size(); }
    int UndoCount() const { return static_cast<int>(position_); }
    int RedoCount() const { return static_cast<int>(actions_.size() - position_); }

private:
    std::deque<std::unique_ptr<EditAction>> actions_;
    std::uint32_t position_ = 0;
};

}  // namespace dudaruvovivo
