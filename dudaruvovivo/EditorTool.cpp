/*
 * Gives the editor one object per figure kind that answers three questions: how a gesture on empty
 * canvas starts, which description a new figure begins with, and how the figure's rectangle
 * follows the pointer. The base class draws from the press point to the pointer. CreateEditorTool
 * picks a subclass for pencil, blur, counter and text, and the base class for every other kind.
 */
#include "dudaruvovivo/EditorTool.h"

#include "dudaruvovivo/EditController.h"
#include "dudaruvovivo/FigureController.h"
#include "dudaruvovivo/FigureType.h"
#include "dudaruvovivo/ToolControllerArea.h"

#include <QGraphicsView>

#include <algorithm>

namespace dudaruvovivo {

std::shared_ptr<FigureDescription> EditorTool::MakeDescription(const EditController&) const {
    return std::make_shared<FigureDescription>();
}

// The rectangle is not normalised, so a drag leftwards or upwards gives a negative width or
// height: press (10,10) and pos (4,30) give x 10, y 10, w -6, h 20.
QRectF EditorTool::PlacedRect(const QPointF& press, const QPointF& pos, int) const {
    return QRectF(press.x(), press.y(), pos.x() - press.x(), pos.y() - press.y());
}

void EditorTool::Follow(FigureController& figure, const QPointF& press, const QPointF& pos, int) const {
    figure.SetBounds(press, pos, false);
}

namespace {

class PencilTool : public EditorTool {
public:
    using EditorTool::EditorTool;
    std::shared_ptr<FigureDescription> MakeDescription(const EditController&) const override {
        return std::make_shared<FigureDescriptionPencil>();
    }
};

// Blurred areas keep one strength, whatever the panel's width.
class BlurTool : public EditorTool {
public:
    using EditorTool::EditorTool;
    // The panel's width is ignored, so every new blur starts at 15.
    int NewFigureWidth(int) const override { return 15; }
    std::shared_ptr<FigureDescription> MakeDescription(const EditController& editor) const override {
        auto description = std::make_shared<FigureDescriptionBlur>();
        // The editor's image goes into the description, which later passes it to the blur
        // controller's item.
        description->image = editor.Image();
        return description;
    }
};

// Counters are numbered one past the largest number still on the canvas.
class CounterTool : public EditorTool {
public:
    using EditorTool::EditorTool;
    Start StartsOn() const override { return Start::Press; }
    std::shared_ptr<FigureDescription> MakeDescription(const EditController& editor) const override {
        int largest = 0;
        // Only number descriptions count: with counters 1, 2 and 5 left the new one is 6, and with
        // none it is 1.
        for (const auto& figure : editor.Figures()) {
            if (auto counter = std::dynamic_pointer_cast<FigureDescriptionNumber>(figure->GetDescription()))
                largest = std::max(largest, counter->number);
        }
        auto description = std::make_shared<FigureDescriptionNumber>();
        description->number = largest + 1;
        return description;
    }
    // A square of side 10 x width centred on the pointer.
    QRectF PlacedRect(const QPointF&, const QPointF& pos, int width) const override {
        const QSizeF half = ToolControllerNumber::GetHalfSize(width);
        const double x = pos.x() - half.width(), y = pos.y() - half.height();
        // The far corner is pos plus the half size; width and height are measured from it back to
        // x and y.
        return QRectF(x, y, (pos.x() + half.width()) - x, (pos.y() + half.height()) - y);
    }
    void Follow(FigureController& figure, const QPointF&, const QPointF& pos, int width) const override {
        // Keeps the square centred on the pointer as it moves: width 3 gives r 15, so pointer
        // (100,100) spans (85,85) to (115,115).
        const double r = 5.0 * width;
        figure.SetBounds(QPointF(pos.x() - r, pos.y() - r), QPointF(pos.x() + r, pos.y() + r), false);
    }
};

class TextTool : public EditorTool {
public:
    using EditorTool::EditorTool;
    Start StartsOn() const override { return Start::Click; }
    std::shared_ptr<FigureDescription> MakeDescription(const EditController& editor) const override {
        auto description = std::make_shared<FigureDescriptionText>();
        // The text's in-place editor is parented to the view's viewport; with no view it gets no
        // parent.
        description->parent = editor.View() ? editor.View()->viewport() : nullptr;
        return description;
    }
};

}  // namespace

std::unique_ptr<EditorTool> CreateEditorTool(int type) {
    switch (type) {
        case FigureType::Pencil: return std::make_unique<PencilTool>(type);
        case FigureType::Blur: return std::make_unique<BlurTool>(type);
        case FigureType::Number: return std::make_unique<CounterTool>(type);
        case FigureType::Text: return std::make_unique<TextTool>(type);
        // Kinds without a subclass here, such as line or rectangle, get the base tool, which draws
        // by dragging from the press point.
        default: return std::make_unique<EditorTool>(type);
    }
}

}  // namespace dudaruvovivo
