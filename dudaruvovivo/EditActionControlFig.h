#pragma once

#include "dudaruvovivo/EditAction.h"

#include <memory>

namespace dudaruvovivo {

class FigureDescription;

// An action that makes or takes away a whole figure. It holds the figure's description, shared with
// the live figure, so that the figure comes back as it was, under the same id.
class EditActionControlFig : public EditAction {
public:
    explicit EditActionControlFig(std::shared_ptr<FigureDescription> description);
    const std::shared_ptr<FigureDescription>& GetDescription() const { return description_; }

protected:
    // Builds the figure from the description.
    void Add(EditController* editor);
    // Takes the figure away; keeps the description it hands back, or the old one when it is gone.
    void Remove(EditController* editor);
    std::string Describe(const char* verb) const;

    std::shared_ptr<FigureDescription> description_;
};

class EditActionCreateFig : public EditActionControlFig {
public:
    using EditActionControlFig::EditActionControlFig;
    std::string ToString() const override;
    void Redo(EditController* editor) override { Add(editor); }
    void Undo(EditController* editor) override { Remove(editor); }
};

class EditActionRemoveFig : public EditActionControlFig {
public:
    using EditActionControlFig::EditActionControlFig;
    std::string ToString() const override;
    void Redo(EditController* editor) override { Remove(editor); }
    void Undo(EditController* editor) override { Add(editor); }
};

}  // namespace dudaruvovivo
