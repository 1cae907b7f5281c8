#pragma once

#include "dudaruvovivo/EditAction.h"

#include <QColor>

#include <cstdint>
#include <memory>
#include <string>

namespace dudaruvovivo {

class FigureController;
class FigureDescription;

// A change to one figure that stays in the editor; the figure is looked up by id every time.
class EditActionChangeFig : public EditAction {
public:
    explicit EditActionChangeFig(std::int64_t id) : id_(id) {}
    std::int64_t GetId() const { return id_; }

protected:
    std::shared_ptr<FigureController> Find(EditController* editor) const;
    std::int64_t id_;
};

// Moves and resizes: the figure's corners shift by (dx, dy) and (dx + dw, dy + dh).
class EditActionChangeFigBounds : public EditActionChangeFig {
public:
    EditActionChangeFigBounds(std::int64_t id, double dx, double dy, double dw, double dh)
        : EditActionChangeFig(id), dx_(dx), dy_(dy), dw_(dw), dh_(dh) {}
    std::string ToString() const override;
    void Redo(EditController* editor) override { Shift(editor, 1.0); }
    void Undo(EditController* editor) override { Shift(editor, -1.0); }

private:
    void Shift(EditController* editor, double sign);
    double dx_, dy_, dw_, dh_;
};

// A change between two values of one property.
template <typename T>
class EditActionChangeFigOldNew : public EditActionChangeFig {
public:
    EditActionChangeFigOldNew(std::int64_t id, T old_value, T new_value)
        : EditActionChangeFig(id), old_(std::move(old_value)), new_(std::move(new_value)) {}
    void Redo(EditController* editor) override {
        if (auto figure = Find(editor)) Apply(figure, new_);
    }
    void Undo(EditController* editor) override {
        if (auto figure = Find(editor)) Apply(figure, old_);
    }
    const T& OldValue() const { return old_; }
    const T& NewValue() const { return new_; }

protected:
    virtual void Apply(std::shared_ptr<FigureController> figure, const T& value) = 0;
    T old_;
    T new_;
};

class EditActionChangeFigColor : public EditActionChangeFigOldNew<QColor> {
public:
    using EditActionChangeFigOldNew<QColor>::EditActionChangeFigOldNew;
    std::string ToString() const override;

protected:
    void Apply(std::shared_ptr<FigureController> figure, const QColor& value) override;
};

// Keeps the figure's own width before and after, so that undo gives every figure back the width it
// had, whatever width the panel showed before.
class EditActionChangeFigWidth : public EditActionChangeFigOldNew<int> {
public:
    using EditActionChangeFigOldNew<int>::EditActionChangeFigOldNew;
    std::string ToString() const override;

protected:
    void Apply(std::shared_ptr<FigureController> figure, const int& value) override;
};

// The text of a text figure, in UTF-8.
class EditActionChangeFigText : public EditActionChangeFigOldNew<std::string> {
public:
    using EditActionChangeFigOldNew<std::string>::EditActionChangeFigOldNew;
    std::string ToString() const override;

protected:
    void Apply(std::shared_ptr<FigureController> figure, const std::string& value) override;
};

// A text figure's text cleared. A text figure left empty is dropped from the editor, so this keeps
// the figure's description too: undo builds the figure again with its old text when it has gone.
class EditActionClearFigText : public EditActionChangeFigText {
public:
    EditActionClearFigText(std::shared_ptr<FigureDescription> description, std::string old_text);
    void Undo(EditController* editor) override;

private:
    std::shared_ptr<FigureDescription> description_;
};

}  // namespace dudaruvovivo
