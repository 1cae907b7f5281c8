#pragma once

#include <memory>
#include <string>
#include <vector>

namespace dudaruvovivo {

class EditController;

// One recorded change to the annotations: it can apply the change again and take it back. Actions
// never keep a live figure; they name it by id, or keep its description so that it can be built
// again, and do nothing when the figure has gone meanwhile.
class EditAction {
public:
    EditAction() = default;
    EditAction(const EditAction&) = delete;
    EditAction& operator=(const EditAction&) = delete;
    virtual ~EditAction();

    // A debug text of the change.
    virtual std::string ToString() const;
    virtual void Redo(EditController* editor) = 0;
    virtual void Undo(EditController* editor) = 0;
};

// Several actions that are done and undone as one step.
class EditActionsPack : public EditAction {
public:
    // Takes ownership.
    void Add(EditAction* action);
    bool IsEmpty() const { return actions_.empty(); }

    std::string ToString() const override;
    void Redo(EditController* editor) override;
    void Undo(EditController* editor) override;

private:
    std::vector<std::unique_ptr<EditAction>> actions_;
};

}  // namespace dudaruvovivo
