#pragma once

#include "dudaruvovivo/EditHistory.h"

#include <QColor>
#include <QGraphicsView>
#include <QImage>
#include <QObject>
#include <QPixmap>
#include <QPoint>
#include <QPointF>
#include <QPointer>
#include <QRectF>

#include <boost/container/flat_map.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class QGraphicsItem;
class QGraphicsScene;
class QMouseEvent;

namespace dudaruvovivo {

class EditAction;
class EditorTool;
class FigureController;
class FigureLayer;
class FigureDescription;
class MoveMarkerBase;
class SelRectSizeRenderer;

// The annotation editor of one selected area: it owns the figures the user draws (by id), the
// selection rectangle with its handles, the current tool, colour and width, the undo history and the
// state of the mouse gesture. Its figures live in the scene of the selection dialog's view, which
// forwards the viewport's mouse events here.
class EditController : public QObject {
    Q_OBJECT

public:
    // What lies under a point: a figure's item or a handle, the figure (the selection when one of its
    // handles was hit) and the hit item as a handle.
    struct HitResult {
        QGraphicsItem* item = nullptr;
        std::shared_ptr<FigureController> figure;
        MoveMarkerBase* handle = nullptr;
    };

    EditController(QObject* parent, QGraphicsView* view, const QRectF& selectionRect, const QImage& image,
                   std::shared_ptr<SelRectSizeRenderer> sizeLabel);
    ~EditController() override;

    // The selected area with every figure, without handles, at the image's device pixel ratio. Text
    // still being typed is committed first, so the picture holds it.
    QPixmap Render();
    // Ends every open text editor as a focus change would: the typed text is shown and recorded.
    void FinishTextEditing();
    // Called after every change of the selection's rectangle (normalised, scene coordinates).
    void SetSelectionBoundsHandler(std::function<void(const QRectF&)> handler) {
        on_selection_bounds_ = std::move(handler);
    }

    // Mouse events of the view's viewport.
    void OnMousePress(QMouseEvent* event);
    void OnMouseMove(QMouseEvent* event);
    void OnMouseRelease(QMouseEvent* event);
    void OnMouseDoubleClick(QMouseEvent* event);
    HitResult HitTest(const QPoint& viewPoint);
    void UpdateCursor();

    // The figure registry and the selection.
    void NewFigureDescription(const std::shared_ptr<FigureDescription>& description);
    void AddFigure(const std::shared_ptr<FigureDescription>& description);
    std::shared_ptr<FigureDescription> RemoveFigure(std::int64_t id);
    // Logs an error when the id is not registered.
    std::shared_ptr<FigureController> FindFigure(std::int64_t id) const;
    // The same lookup without a log line, for callers to whom a missing figure is normal.
    bool HasFigure(std::int64_t id) const;
    std::shared_ptr<FigureController> FindFigureByMainItem(QGraphicsItem* item) const;
    void SelectFigure(const std::shared_ptr<FigureController>& target);

    // The history.
    void PushAction(EditAction* action);
    void ApplyAndPush(EditAction* action);
    void EmitUndoRedoChanged();
    EditAction* MakeSelectionPack(const std::function<EditAction*(std::shared_ptr<FigureController>)>& make);
    void SetFigureUpdatesHandler(const std::shared_ptr<FigureController>& figure);

    // Called by figures.
    void OnFigureWidthChanged();
    void OnSelectionBoundsChanged(const QRectF& rect);

    // Read-only views for the tool panel's owner and for tests.
    int CurrentTool() const { return current_tool_; }
    QColor CurrentColor() const { return current_color_; }
    int CurrentWidth() const { return current_width_; }
    const EditHistory& History() const { return history_; }
    std::vector<std::shared_ptr<FigureController>> Figures() const;
    const std::shared_ptr<FigureController>& Selection() const { return selection_; }
    const QImage& Image() const { return image_; }
    QGraphicsView* View() const { return view_; }

Q_SIGNALS:
    void CurrentColorChanged(QColor color);
    void CurrentWidthChanged(int width);
    void SelectedFigure(bool selected);
    void UndoRedoChanged(int count_undo, int count_redo);

public Q_SLOTS:
    void ClearSelection();
    void DeleteSelectedFigures();
    void Redo();
    void RemoveEmptyFigures();
    void SetColor(const QColor& color);
    void SetCreateLine();
    void SetCreateArrow();
    void SetCreateEllipse();
    void SetCreateRect();
    void SetCreatePencil();
    void SetCreateText();
    void SetCreateBlur();
    void SetCreateNumber();
    void SetWidth(int width);
    void Undo();
    void WidthChanged(int width);

private:
    using Registry = boost::container::flat_map<std::int64_t, std::shared_ptr<FigureController>>;

    void SetTool(int type);
    void CreateSelectionFigure(const QRectF& rect);
    QGraphicsScene* Scene() const;
    QPointF ToScene(const QPoint& viewPoint) const;
    QPoint ViewPointOf(QMouseEvent* event) const;
    void CreateFigureOnDrag(const QPointF& scenePos);
    void CreateNumberAt(QMouseEvent* event);
    void CreateTextAt(QMouseEvent* event);
    // Builds a figure from a description made for the current tool and returns it unrecorded.
    std::shared_ptr<FigureController> PlaceNewFigure(const std::shared_ptr<FigureDescription>& description,
                                                     const QRectF& rect);
    bool FigureIsLive(const std::shared_ptr<FigureController>& figure) const;
    bool PressedHandleIsLive() const;
    void OnTextCommitted(std::int64_t id, const std::string& old_text, const std::string& new_text);
    // Runs an action of the history; a push from inside it (a text editor that loses its focus while
    // its figure goes) cannot reach the history then.
    void RunAction(EditAction* action, bool redo);
    // With nothing selected the panel shows the width the next figure gets.
    void ShowNextFigureWidth();

    const int blur_width_ = 15;
    const int drag_threshold_ = 2;
    const int width_commit_threshold_ = 3;
    const int no_width_ = -1;

    QGraphicsItem* pressed_item_ = nullptr;
    std::shared_ptr<FigureController> new_figure_;
    MoveMarkerBase* pressed_handle_ = nullptr;
    std::shared_ptr<FigureController> moved_figure_;
    QRectF moved_figure_rect_;
    std::shared_ptr<FigureController> pressed_figure_;
    QRectF pressed_figure_rect_;
    bool dragging_ = false;
    QPointF handle_pos_at_press_;
    int button_down_ = 0;
    QPoint press_point_;

    QColor current_color_ = Qt::red;
    int current_tool_ = 0;
    std::unique_ptr<EditorTool> tool_;
    int current_width_ = 1;
    int committed_width_ = -1;
    // The width the panel was last given by this editor or its slider.
    int shown_width_ = -1;
    // Per selected figure: its width when the slider's drag began, and the width the last live step
    // left it at. A drag that ends where it began commits nothing; when the figure's width has
    // changed since (an undo), the next drag begins afresh from the width it has then.
    struct WidthDrag {
        int before;
        int left_at;
    };
    std::map<std::int64_t, WidthDrag> width_drags_;

    // The figures' items are its children: whatever a figure paints stays inside the selection, and
    // below every handle. Declared before the figures, whose items it must outlive.
    std::unique_ptr<FigureLayer> figure_layer_;

    Registry figures_;
    EditHistory history_;
    bool running_action_ = false;
    std::int64_t next_id_ = 1;
    QImage image_;
    std::shared_ptr<FigureController> selection_;
    std::shared_ptr<SelRectSizeRenderer> size_label_;
    QPointer<QGraphicsView> view_;
    std::function<void(const QRectF&)> on_selection_bounds_;
};

}  // namespace dudaruvovivo
