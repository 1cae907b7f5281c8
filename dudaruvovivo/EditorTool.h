#pragma once

#include <QPointF>
#include <QRectF>

#include <memory>

namespace dudaruvovivo {

class EditController;
class FigureController;
class FigureDescription;

// What the current tool of the editor does with a gesture that starts on empty canvas, and which
// description its new figures start from. The editor asks these questions and never looks at the
// kind itself; `CreateEditorTool` is the one place that knows the kinds.
class EditorTool {
public:
    enum class Start {
        Drag,   // a drag beyond the threshold draws a figure from the press point
        Press,  // the press itself places a figure, which follows the pointer until the release
        Click,  // a click places a figure; a drag does nothing
    };

    explicit EditorTool(int type) : type_(type) {}
    virtual ~EditorTool() = default;
    EditorTool(const EditorTool&) = delete;
    EditorTool& operator=(const EditorTool&) = delete;

    int Type() const { return type_; }
    virtual Start StartsOn() const { return Start::Drag; }
    // The width a new figure gets while the panel shows `current`.
    virtual int NewFigureWidth(int current) const { return current; }
    // A fresh description of this kind, with the kind's own fields filled in.
    virtual std::shared_ptr<FigureDescription> MakeDescription(const EditController& editor) const;
    // The rectangle of a figure that is placed at `pos` by a press or a click that began at `press`.
    virtual QRectF PlacedRect(const QPointF& press, const QPointF& pos, int width) const;
    // Reshapes the figure being drawn for the pointer at `pos`.
    virtual void Follow(FigureController& figure, const QPointF& press, const QPointF& pos, int width) const;

private:
    int type_;
};

std::unique_ptr<EditorTool> CreateEditorTool(int type);

}  // namespace dudaruvovivo
