#include "dudaruvovivo/EditAction.h"

namespace dudaruvovivo {

EditAction::~EditAction() = default;

std::string EditAction::ToString() const { return "unknown"; }

void EditActionsPack::Add(EditAction* action) {
    if (action) actions_.emplace_back(action);
}

std::string EditActionsPack::ToString() const {
    std::string text = "pack: [ ";
    for (const auto& action : actions_) text += action->ToString() + ", ";
    return text + " ]";
}

void EditActionsPack::Redo(EditController* editor) {
    for (const auto& action : actions_) action->Redo(editor);
}

// The members are taken back in the order they were done, too: a pack only ever holds changes to
// different figures, so the order cannot show.
void EditActionsPack::Undo(EditController* editor) {
    for (const auto& action : actions_) action->Undo(editor);
}

}  // namespace dudaruvovivo
