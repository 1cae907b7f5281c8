/*
 * Runs the selection phase of a selection dialog. Start lays out the crosshair and, optionally,
 * the hint. Moves drag the crosshair until the press, which freezes the crosshair as the anchor
 * corner and adds the selection lines, the undarkened SelectedRect and a new size label. Later
 * moves resize them, and the release emits the normalized rectangle, deletes the four lines and
 * ignores all further input. Items enter scene_ only when there is one, and the destructor lets
 * scene_ decide whether they still exist.
 */
#include "dudaruvovivo/RectController.h"

#include "common/CloudUtils.h"
#include "common/Language.h"
#include "dudaruvovivo/SelRectSizeRenderer.h"

#include <QApplication>
#include <QCursor>
#include <QGraphicsDropShadowEffect>
#include <QGraphicsLineItem>
#include <QGraphicsScene>
#include <QGraphicsTextItem>
#include <QGraphicsView>
#include <QPainter>

namespace dudaruvovivo {

namespace {

const double kSelectionLineDepth = 1.0;
const double kSelectedRectDepth = 2.0;

}  // namespace

// ---- SelectedRect ----

void SelectedRect::paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) {
    // A rectangle that rounds to 0x0, such as 0.4x0.4, copies no pixels; otherwise the kept
    // screenshot's own pixels under the rectangle are drawn before the base class's pen and brush.
    const QRectF br = boundingRect();
    if (qRound(br.width()) != 0 || qRound(br.height()) != 0)
        painter->drawImage(br.topLeft(), CopyImageRect(image_, br));
    QGraphicsRectItem::paint(painter, option, widget);
}

// ---- TextHighlighter ----

void TextHighlighter::RoundedRect::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
    // Saving and restoring keeps the antialiasing, brush and pen from reaching items painted later
    // with the same painter.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setBrush(brush_);
    painter->setPen(pen_);
    painter->drawRoundedRect(rect_, x_radius_, y_radius_, Qt::AbsoluteSize);
    painter->restore();
}

TextHighlighter::~TextHighlighter() { Remove(); }

void TextHighlighter::Remove() {
    // The shadow first: deleting it detaches it from the box, which would otherwise delete it again.
    delete shadow_;
    shadow_ = nullptr;
    delete box_;
    box_ = nullptr;
    delete text_;
    text_ = nullptr;
}

void TextHighlighter::AddToScene(QGraphicsScene* scene) {
    // Each call replaces any earlier items, so calling it twice leaves one set; with a null scene
    // the items are made but shown nowhere.
    delete text_;
    text_ = new QGraphicsTextItem(QString::fromStdString(Language::Translate("Use the cursor to select\nthe screen area")));
    text_->setZValue(text_depth_);
    QFont font = QApplication::font();
    font.setPointSize(font_size_);
    text_->setFont(font);
    if (scene) scene->addItem(text_);

    delete shadow_;
    // Installed on the box last, after which the box owns the shadow.
    shadow_ = new QGraphicsDropShadowEffect();
    shadow_->setBlurRadius(shadow_blur_radius_);
    shadow_->setOffset(shadow_offset_);
    shadow_->setColor(QColor(shadow_colour_));

    delete box_;
    box_ = new RoundedRect();
    if (scene) scene->addItem(box_);
    box_->setZValue(box_depth_);
    box_->SetBrush(QBrush(Qt::white, Qt::SolidPattern));
    box_->SetPen(QPen(Qt::NoPen));
    box_->setGraphicsEffect(shadow_);
}

// ---- RectController ----

RectController::RectController(QObject* parent, QGraphicsView* view)
    : QObject(parent), view_(view), scene_(view ? view->scene() : nullptr) {}

RectController::~RectController() {
    if (selected_rect_) {
        // Without its scene the item has gone with it.
        if (scene_) {
            scene_->removeItem(selected_rect_);
            delete selected_rect_;
        }
        selected_rect_ = nullptr;
    }
    // The label is shared, so this drops only the controller's share; the editor may keep it
    // alive.
    size_label_.reset();
    // The scene deleted the hint's items, so Forget drops their pointers before the hint's
    // destructor calls Remove on them.
    if (!scene_ && hint_) hint_->Forget();
    hint_.reset();
}

QGraphicsLineItem* RectController::AddLine(const QLineF& placeholder, double depth) {
    auto* line = new QGraphicsLineItem(placeholder);
    line->setZValue(depth);
    if (scene_) scene_->addItem(line);
    return line;
}

void RectController::DeleteLine(QGraphicsLineItem*& line) {
    if (!line) return;
    if (scene_) scene_->removeItem(line);
    delete line;
    line = nullptr;
}

void RectController::Start(bool cursor_on_this_screen, bool with_hint) {
    if (view_) {
        // A view that had no scene when the controller was made can supply it now; scene_rect_
        // gives the lines their full-screen length.
        if (!scene_) scene_ = view_->scene();
        scene_rect_ = view_->sceneRect();
    }
    // Placeholder lines; MoveCrosshair below gives them their real place.
    crosshair_vertical_ = AddLine(QLineF(0, 0, 10, 10), crosshair_depth_);
    crosshair_horizontal_ = AddLine(QLineF(10, 10, 20, 20), crosshair_depth_);
    if (with_hint) {
        hint_ = std::make_unique<TextHighlighter>();
        hint_->AddToScene(scene_);
    }
    // Without a view the crosshair starts at (0, 0).
    MoveCrosshair(view_ ? view_->mapFromGlobal(QCursor::pos()) : QPoint());
    if (view_) view_->setCursor(Qt::CrossCursor);
    // After MoveCrosshair, which always shows the lines.
    if (!cursor_on_this_screen) {
        crosshair_vertical_->hide();
        crosshair_horizontal_->hide();
    }
}

void RectController::AddHint() {
    if (hint_ || state_ != kBeforePress || !crosshair_vertical_ || !crosshair_horizontal_) return;
    hint_ = std::make_unique<TextHighlighter>();
    hint_->AddToScene(scene_);
    // Placed at the crosshair as it stands; the crosshair keeps its visibility, and the hint stays
    // hidden when the lines were hidden meanwhile, as it would have been with them.
    const bool crosshair_shown = crosshair_vertical_->isVisible();
    // The crosshair's place is read back from its lines: x1 of the vertical one and y1 of the
    // horizontal one.
    MoveCrosshair(QPoint(qRound(crosshair_vertical_->line().x1()), qRound(crosshair_horizontal_->line().y1())));
    if (!crosshair_shown) {
        crosshair_vertical_->hide();
        crosshair_horizontal_->hide();
    }
    if (lines_hidden_) HideLines();
}

void RectController::MoveCrosshair(const QPoint& p) {
    // Any move shows the lines again, so the hidden mark is cleared.
    lines_hidden_ = false;
    if (crosshair_vertical_) {
        crosshair_vertical_->setLine(p.x(), 0, p.x(), scene_rect_.height());
        crosshair_vertical_->show();
    }
    if (crosshair_horizontal_) {
        crosshair_horizontal_->setLine(0, p.y(), scene_rect_.width(), p.y());
        crosshair_horizontal_->show();
    }
    // Once UpdateSelection has removed the hint's items, only the lines move.
    if (!hint_ || !hint_->Text() || !hint_->Box()) return;
    const QRectF text_rect = hint_->Text()->boundingRect();
    const double mx = hint_->HorizontalMargin();
    const double my = hint_->VerticalMargin();
    // The box is the text grown by the margins, placed up and left of the point. For a 150x40 text
    // with margins of 8, the box is 166x56; at point (500, 300) it sits at (326, 236), its edge 16
    // px left of and above the point.
    const QRectF box_rect = text_rect.adjusted(-mx, -my, mx, my);
    hint_->Box()->SetRect(box_rect);
    const QPointF at(p.x() - box_rect.width() - mx, p.y() - box_rect.height() - my);
    hint_->Box()->setPos(at);
    hint_->Text()->setPos(at);
    hint_->Box()->show();
    hint_->Text()->show();
}

void RectController::OnMousePress(const QPoint& p) {
    // After the release, presses are ignored.
    if (state_ == kFinished) return;
    // A second press while dragging cannot come through the dialog (left presses and releases
    // alternate); should one come, the drag simply goes on from the same anchor.
    if (state_ == kDragging) {
        UpdateSelection(p);
        return;
    }
    MoveCrosshair(p);
    state_ = kDragging;
    // The crosshair lines stay where the press left them and mark the anchor corner, while these
    // lines follow the pointer.
    selection_vertical_ = AddLine(QLineF(0, 0, 10, 10), kSelectionLineDepth);
    selection_horizontal_ = AddLine(QLineF(10, 10, 20, 20), kSelectionLineDepth);
    // The item keeps the image as it stands now; a later SetImage does not reach it.
    selected_rect_ = new SelectedRect(image_);
    selected_rect_->setZValue(kSelectedRectDepth);
    selected_rect_->setPen(Qt::NoPen);
    selected_rect_->setRect(0, 0, 10, 10);
    if (scene_) scene_->addItem(selected_rect_);
    // Each press makes a new label.
    size_label_ = std::make_shared<SelRectSizeRenderer>();
    size_label_->AddToScene(scene_);
    UpdateSelection(p);
}

void RectController::OnMouseMove(const QPoint& p) {
    if (state_ == kBeforePress)
        MoveCrosshair(p);
    else if (state_ == kDragging)
        UpdateSelection(p);
}

void RectController::UpdateSelection(const QPoint& p) {
    if (selection_vertical_) selection_vertical_->setLine(p.x(), 0, p.x(), scene_rect_.height());
    if (selection_horizontal_) selection_horizontal_->setLine(0, p.y(), scene_rect_.width(), p.y());
    const QPointF anchor(crosshair_vertical_ ? crosshair_vertical_->line().x1() : 0,
                         crosshair_horizontal_ ? crosshair_horizontal_->line().y1() : 0);
    // Normalizing keeps the size positive when dragging up or left: anchor (300, 200) and pointer
    // (100, 50) give (100, 50, 200, 150).
    const QRectF r = QRectF(anchor.x(), anchor.y(), p.x() - anchor.x(), p.y() - anchor.y()).normalized();
    if (selected_rect_) selected_rect_->setRect(r);
    if (size_label_) {
        size_label_->SetSize(QSize(qRound(r.width()), qRound(r.height())));
        // The label follows the rectangle's bottom-right corner.
        size_label_->SetPosition(QPointF(r.x() + r.width(), r.y() + r.height()));
    }
    // The first update, at the press, takes the hint away.
    if (hint_ && hint_->HasItems()) hint_->Remove();
}

void RectController::OnMouseRelease(const QPoint& p) {
    if (state_ != kDragging) return;
    UpdateSelection(p);
    const QRect rect = selected_rect_ ? selected_rect_->rect().toRect().normalized() : QRect();
    // Emitted while state_ is still kDragging and all four lines still exist.
    Q_EMIT FinishSelectRect(rect);
    DeleteLine(selection_vertical_);
    DeleteLine(selection_horizontal_);
    DeleteLine(crosshair_vertical_);
    DeleteLine(crosshair_horizontal_);
    // The selected rectangle and size label outlive the release; only the lines go.
    state_ = kFinished;
}

void RectController::HideLines() {
    lines_hidden_ = true;
    if (crosshair_vertical_) crosshair_vertical_->hide();
    if (crosshair_horizontal_) crosshair_horizontal_->hide();
    if (hint_) {
        if (hint_->Text()) hint_->Text()->hide();
        if (hint_->Box()) hint_->Box()->hide();
    }
}

void RectController::ResetCursor() {
    // Undoes the cross cursor that Start set on the view.
    if (view_) view_->setCursor(Qt::ArrowCursor);
}

}  // namespace dudaruvovivo
