/*
 * Owns edit actions oldest first, with a position counting the done ones; StepBack and StepForward
 * move that position and lend out pointers that the history keeps owning.
 */
#include "dudaruvovivo/EditHistory.h"

#include "dudaruvovivo/EditAction.h"

namespace dudaruvovivo {

EditHistory::EditHistory() = default;
EditHistory::~EditHistory() = default;

void EditHistory::Push(EditAction* action) {
    std::unique_ptr<EditAction> owned(action);
    if (!owned) return;
    // Cuts off the undone actions after the position, so a new action ends any redo.
    actions_.resize(position_);
    actions_.push_back(std::move(owned));
    ++position_;
    if (actions_.size() > kLimit) {
        actions_.pop_front();
        --position_;
    }
}

EditAction* EditHistory::StepBack() {
    if (position_ == 0) return nullptr;
    --position_;
    return actions_[position_].get();
}

EditAction* EditHistory::StepForward() {
    if (position_ >= actions_.size()) return nullptr;
    return actions_[position_++].get();
}

}  // namespace dudaruvovivo
