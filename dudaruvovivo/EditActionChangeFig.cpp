/*
 * The undo steps that change one figure in place: each looks the figure up in the editor by id
 * when it runs and does nothing if it has gone. Bounds changes shift the rectangle's corners by
 * stored deltas, forward or back by sign; colour, width and text changes set the stored new or old
 * value; a cleared text can rebuild its figure from the kept description.
 */
#include "dudaruvovivo/EditActionChangeFig.h"

#include "common/Logger.h"
#include "dudaruvovivo/EditController.h"
#include "dudaruvovivo/FigureController.h"
#include "dudaruvovivo/FigureType.h"
#include "dudaruvovivo/ToolControllerText.h"

#include <sstream>

namespace dudaruvovivo {

std::shared_ptr<FigureController> EditActionChangeFig::Find(EditController* editor) const {
    return editor->FindFigure(id_);
}

std::string EditActionChangeFigBounds::ToString() const {
    std::ostringstream text;
    // The second pair printed is the bottom-right corner's shift, dx + dw and dy + dh.
    text << "change_bounds #" << id_ << " " << dx_ << ", " << dy_ << "; " << dx_ + dw_ << ", " << dy_ + dh_;
    return text.str();
}

void EditActionChangeFigBounds::Shift(EditController* editor, double sign) {
    auto figure = Find(editor);
    if (!figure) return;
    const QRectF r = figure->GetRect();
    // Example: rect (10, 20, 30×40) with dx 5, dw 2 and dy, dh 0 gets corners (15, 20) and (47,
    // 60) on redo; undo, with sign −1, gives (10, 20) and (40, 60) back.
    const double dx = sign * dx_, dy = sign * dy_, dw = sign * dw_, dh = sign * dh_;
    figure->SetBounds(QPointF(r.x() + dx, r.y() + dy),
                      QPointF(r.x() + r.width() + dx + dw, r.y() + r.height() + dy + dh), true);
}

std::string EditActionChangeFigColor::ToString() const {
    std::ostringstream text;
    text << "change_color #" << id_;
    return text.str();
}

void EditActionChangeFigColor::Apply(std::shared_ptr<FigureController> figure, const QColor& value) {
    figure->SetColor(value);
}

std::string EditActionChangeFigWidth::ToString() const {
    std::ostringstream text;
    text << "change_width #" << id_ << " with delta " << new_ - old_;
    return text.str();
}

void EditActionChangeFigWidth::Apply(std::shared_ptr<FigureController> figure, const int& value) {
    figure->SetWidth(value);
}

std::string EditActionChangeFigText::ToString() const {
    std::ostringstream text;
    text << "change_text #" << id_ << "old '" << old_ << "'; new '" << new_ << "'";
    return text.str();
}

void EditActionChangeFigText::Apply(std::shared_ptr<FigureController> figure, const std::string& value) {
    // Only a text figure's tool controller casts here; any other figure type is logged and left
    // unchanged.
    auto text = std::dynamic_pointer_cast<ToolControllerText>(figure->GetToolController());
    if (!text) {
        LOG_ERROR << "invalid figure type for this action";
        return;
    }
    text->SetText(value);
}

// A null description gives the id 0.
EditActionClearFigText::EditActionClearFigText(std::shared_ptr<FigureDescription> description,
                                               std::string old_text)
    : EditActionChangeFigText(description ? description->id : 0, old_text, std::string()),
      description_(std::move(description)) {}

void EditActionClearFigText::Undo(EditController* editor) {
    // A figure still in the editor just gets its old text back.
    if (editor->HasFigure(id_)) {
        EditActionChangeFigText::Undo(editor);
        return;
    }
    auto text = std::dynamic_pointer_cast<FigureDescriptionText>(description_);
    if (!text) return;
    // The figure has gone, so its description takes the old text and the figure is built again
    // from it.
    text->text = old_;
    editor->AddFigure(description_);
}

}  // namespace dudaruvovivo
