#pragma once

// An editor on a small capture, the way the selection dialog sets it up: a frameless view without
// scroll bars over a scene that shows the captured image, the size label, and the pen the dialog
// hands over (rectangle tool, red, width 6). Mouse events go straight to the editor's handlers, as
// the dialog's event filter passes them on.

#include "dudaruvovivo/EditController.h"
#include "dudaruvovivo/FigureController.h"
#include "dudaruvovivo/SelRectSizeRenderer.h"
#include "dudaruvovivo/ToolControllerText.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QFocusEvent>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QMouseEvent>
#include <QPainter>

#include <memory>

namespace editortest {

// A capture with some structure, so that a blur or a misplaced figure shows in a pixel compare.
inline QImage TestCapture(int w, int h, qreal ratio = 1.0) {
    QImage image(qRound(w * ratio), qRound(h * ratio), QImage::Format_ARGB32_Premultiplied);
    QPainter p(&image);
    for (int y = 0; y < image.height(); y += 10)
        for (int x = 0; x < image.width(); x += 10)
            p.fillRect(x, y, 10, 10, QColor((x * 3) % 256, (y * 5) % 256, ((x + y) * 7) % 256));
    p.end();
    image.setDevicePixelRatio(ratio);
    return image;
}

class EditorCanvas {
public:
    explicit EditorCanvas(const QRectF& selection = QRectF(20, 20, 360, 260), qreal ratio = 1.0, int w = 400,
                          int h = 300)
        : image_(TestCapture(w, h, ratio)) {
        scene_.setSceneRect(0, 0, w, h);
        auto* background = scene_.addPixmap(QPixmap::fromImage(image_));
        background->setZValue(0);
        view_.setScene(&scene_);
        view_.setFrameShape(QFrame::NoFrame);
        view_.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        view_.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        view_.setFixedSize(w, h);
        view_.move(0, 0);
        view_.show();
        QApplication::setActiveWindow(&view_);  // the dialog is the active window while editing
        QApplication::processEvents();
        label_ = std::make_shared<dudaruvovivo::SelRectSizeRenderer>();
        label_->AddToScene(&scene_);
        editor_ = std::make_shared<dudaruvovivo::EditController>(nullptr, &view_, selection, image_, label_);
        editor_->SetCreateRect();
        editor_->SetColor(QColor("#fc0d1b"));
        editor_->SetWidth(6);
    }

    dudaruvovivo::EditController& Editor() { return *editor_; }
    QGraphicsView& View() { return view_; }
    QGraphicsScene& Scene() { return scene_; }
    std::shared_ptr<dudaruvovivo::SelRectSizeRenderer> Label() { return label_; }

    void Press(QPoint p, Qt::MouseButton button = Qt::LeftButton) {
        auto e = Event(QEvent::MouseButtonPress, p, button);
        editor_->OnMousePress(&e);
    }
    void Move(QPoint p, bool held = true) {
        auto e = Event(QEvent::MouseMove, p, Qt::NoButton, held ? Qt::LeftButton : Qt::NoButton);
        editor_->OnMouseMove(&e);
    }
    void Release(QPoint p, Qt::MouseButton button = Qt::LeftButton) {
        auto e = Event(QEvent::MouseButtonRelease, p, button);
        editor_->OnMouseRelease(&e);
    }
    void DoubleClick(QPoint p) {
        auto e = Event(QEvent::MouseButtonDblClick, p, Qt::LeftButton);
        editor_->OnMouseDoubleClick(&e);
    }
    // Press, one move per step towards `to`, release.
    void Drag(QPoint from, QPoint to, int steps = 4) {
        Press(from);
        for (int i = 1; i <= steps; ++i) Move(from + (to - from) * i / steps);
        Release(to);
    }
    void Click(QPoint p) {
        Press(p);
        Release(p);
    }

    // The focus leaves every open text editor, as when the user clicks the tool panel.
    void LeaveTextEditors() {
        QApplication::processEvents();  // the editors hear of their text changes one turn later
        for (const auto& figure : editor_->Figures()) {
            auto text = std::dynamic_pointer_cast<dudaruvovivo::ToolControllerText>(figure->GetToolController());
            if (!text || !text->GetEditor() || !text->GetEditor()->isVisible()) continue;
            view_.setFocus(Qt::MouseFocusReason);
            if (text->GetEditor()->isVisible()) {  // it never had the focus
                QFocusEvent out(QEvent::FocusOut, Qt::MouseFocusReason);
                QApplication::sendEvent(text->GetEditor(), &out);
            }
        }
    }

    // The rendered result, as the dialog delivers it.
    QImage Rendered() { return editor_->Render().toImage().convertToFormat(QImage::Format_ARGB32); }

private:
    QMouseEvent Event(QEvent::Type type, QPoint p, Qt::MouseButton button,
                      Qt::MouseButtons buttons = Qt::LeftButton) {
        const QPointF global = view_.viewport()->mapToGlobal(p);
        return QMouseEvent(type, QPointF(p), QPointF(p), global, button, buttons, Qt::NoModifier);
    }

    // The application comes before any widget or scene.
    bool app_ = (testsupport::EnsureQtApp(), true);
    QImage image_;
    QGraphicsScene scene_;
    QGraphicsView view_;
    std::shared_ptr<dudaruvovivo::SelRectSizeRenderer> label_;
    std::shared_ptr<dudaruvovivo::EditController> editor_;
};

}  // namespace editortest
