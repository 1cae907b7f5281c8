#pragma once

// The selection phase of one selection dialog. Before the press a crosshair follows the cursor with
// a hint beside it; while the left button is held, four lines cross the whole screen through both
// corners of the rectangle being dragged, which shows the undarkened screen; at the release the
// rectangle is reported with FinishSelectRect. The dialog feeds the view's mouse events in and
// deletes the controller when editing begins; the size label outlives it (the editor takes it).

#include <QBrush>
#include <QGraphicsItem>
#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QImage>
#include <QObject>
#include <QPen>
#include <QPointer>
#include <QPoint>
#include <QRect>
#include <QRectF>
#include <QString>

#include <memory>

class QGraphicsDropShadowEffect;
class QGraphicsLineItem;
class QGraphicsTextItem;

namespace dudaruvovivo {

class SelRectSizeRenderer;

// The selected area: paints the screen's own (undarkened) pixels inside its rectangle.
class SelectedRect : public QGraphicsRectItem {
public:
    explicit SelectedRect(const QImage& image) : image_(image) {}
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

private:
    QImage image_;
};

// The hint beside the crosshair: a white rounded box with a soft shadow and two lines of text.
class TextHighlighter {
public:
    class RoundedRect : public QGraphicsItem {
    public:
        QRectF boundingRect() const override { return rect_; }
        void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;
        void SetRect(const QRectF& rect) {
            prepareGeometryChange();
            rect_ = rect;
        }
        void SetBrush(const QBrush& brush) { brush_ = brush; }
        void SetPen(const QPen& pen) { pen_ = pen; }

    private:
        int x_radius_ = 2;
        int y_radius_ = 2;
        QBrush brush_;
        QPen pen_;
        QRectF rect_;
    };

    TextHighlighter() = default;
    ~TextHighlighter();
    TextHighlighter(const TextHighlighter&) = delete;
    TextHighlighter& operator=(const TextHighlighter&) = delete;

    void AddToScene(QGraphicsScene* scene);
    // Takes the items out of their scene and deletes them (the shadow goes with the box).
    void Remove();
    // The scene went first and took the items with it: only the pointers are dropped.
    void Forget() { text_ = nullptr; box_ = nullptr; shadow_ = nullptr; }
    bool HasItems() const { return text_ != nullptr || box_ != nullptr; }

    QGraphicsTextItem* Text() const { return text_; }
    RoundedRect* Box() const { return box_; }
    QGraphicsDropShadowEffect* Shadow() const { return shadow_; }
    double HorizontalMargin() const { return horizontal_margin_; }
    double VerticalMargin() const { return vertical_margin_; }

private:
    const int font_size_ = 13;
    const QString shadow_colour_ = QStringLiteral("#40000000");
    const double shadow_blur_radius_ = 20;
    const QPointF shadow_offset_ = QPointF(0, 4);
    const double text_depth_ = 0.94;
    const double box_depth_ = 0.93;
    const double horizontal_margin_ = 8;
    const double vertical_margin_ = 8;
    QGraphicsTextItem* text_ = nullptr;
    RoundedRect* box_ = nullptr;
    QGraphicsDropShadowEffect* shadow_ = nullptr;
};

class RectController : public QObject {
    Q_OBJECT
public:
    enum State { kBeforePress = 0, kDragging = 1, kFinished = 2 };

    RectController(QObject* parent, QGraphicsView* view);
    ~RectController() override;

    void SetImage(const QImage& image) { image_ = image; }
    // Begins the phase; the crosshair stays hidden on a screen without the cursor. Without
    // `with_hint` the hint waits for AddHint(): its text, font and shadow are no part of what the
    // overlay's first paint needs.
    void Start(bool cursor_on_this_screen, bool with_hint = true);
    // Adds the hint at the crosshair, unless the selection has begun or the hint is there.
    void AddHint();
    void OnMousePress(const QPoint& point);
    void OnMouseMove(const QPoint& point);
    void OnMouseRelease(const QPoint& point);
    // The crosshair and hint are for the screen under the mouse only.
    void HideLines();
    void ResetCursor();

    std::shared_ptr<SelRectSizeRenderer> GetSizeLabel() const { return size_label_; }
    int GetState() const { return state_; }
    SelectedRect* GetSelectedRect() const { return selected_rect_; }
    TextHighlighter* GetHint() const { return hint_.get(); }
    QGraphicsLineItem* VerticalCrosshair() const { return crosshair_vertical_; }
    QGraphicsLineItem* HorizontalCrosshair() const { return crosshair_horizontal_; }
    QGraphicsLineItem* VerticalSelectionLine() const { return selection_vertical_; }
    QGraphicsLineItem* HorizontalSelectionLine() const { return selection_horizontal_; }

Q_SIGNALS:
    void FinishSelectRect(QRect rect);

private:
    void MoveCrosshair(const QPoint& point);
    void UpdateSelection(const QPoint& point);
    QGraphicsLineItem* AddLine(const QLineF& placeholder, double depth);
    void DeleteLine(QGraphicsLineItem*& line);

    const double crosshair_depth_ = 0.91;
    QImage image_;
    QPointer<QGraphicsView> view_;
    // The dialog's scene, kept apart from the view: the view leaves the dialog before the scene does.
    QPointer<QGraphicsScene> scene_;
    QGraphicsLineItem* crosshair_vertical_ = nullptr;
    QGraphicsLineItem* crosshair_horizontal_ = nullptr;
    QGraphicsLineItem* selection_vertical_ = nullptr;
    QGraphicsLineItem* selection_horizontal_ = nullptr;
    std::unique_ptr<TextHighlighter> hint_;
    // HideLines() was the last word on the lines (a move elsewhere); a move here shows them again.
    bool lines_hidden_ = false;
    int state_ = kBeforePress;
    SelectedRect* selected_rect_ = nullptr;
    std::shared_ptr<SelRectSizeRenderer> size_label_;
    QRectF scene_rect_;
};

}  // namespace dudaruvovivo
