/*
 * The undo steps that make and take away whole figures. Create and remove share one description
 * and run the same two steps in opposite directions.
 */
#include "dudaruvovivo/EditActionControlFig.h"

#include "dudaruvovivo/EditController.h"
#include "dudaruvovivo/FigureDescription.h"
#include "dudaruvovivo/FigureType.h"

#include <sstream>

namespace dudaruvovivo {

EditActionControlFig::EditActionControlFig(std::shared_ptr<FigureDescription> description)
    : description_(std::move(description)) {}

void EditActionControlFig::Add(EditController* editor) {
    if (description_) editor->AddFigure(description_);
}

void EditActionControlFig::Remove(EditController* editor) {
    if (!description_) return;
    // The description the editor hands back replaces the kept one, so a later Add builds the
    // figure as it last was; a null result keeps the old one.
    if (auto removed = editor->RemoveFigure(description_->id)) description_ = removed;
}

std::string EditActionControlFig::Describe(const char* verb) const {
    std::ostringstream text;
    // A null description prints the id 0 and the type name for −1.
    text << verb << " #" << (description_ ? description_->id : 0) << " type: "
         << FigureTypeName(description_ ? description_->type : -1);
    return text.str();
}

std::string EditActionCreateFig::ToString() const { return Describe("create_fig"); }

std::string EditActionRemoveFig::ToString() const { return Describe("remove_fig"); }

}  // namespace dudaruvovivo
