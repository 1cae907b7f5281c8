#include "dudaruvovivo/EditorDialog.h"

#include <QApplication>
#include <QColorDialog>
#include <QEvent>
#include <QFileDialog>
#include <QTimer>
#include <QWidget>
#include <QWindow>

namespace dudaruvovivo {

namespace {

// Raises the dialog and gives it the keyboard once it is on the screen.
class TakeKeyboardWhenShown : public QObject {
public:
    explicit TakeKeyboardWhenShown(QDialog* dialog) : QObject(dialog), dialog_(dialog) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == dialog_ && event->type() == QEvent::Show) {
            // Next turn of the loop: the window is mapped by then.
            QTimer::singleShot(0, dialog_, [dialog = dialog_] {
                if (!dialog->isVisible()) return;
                dialog->raise();
                HandKeyboardTo(dialog);
            });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QDialog* dialog_;
};

}  // namespace

void KeepAboveEditor(QDialog* dialog) {
    if (!dialog) return;
    if (auto* colour = qobject_cast<QColorDialog*>(dialog)) colour->setOption(QColorDialog::DontUseNativeDialog);
    if (auto* file = qobject_cast<QFileDialog*>(dialog)) file->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setWindowFlags(dialog->windowFlags() | Qt::X11BypassWindowManagerHint | Qt::WindowStaysOnTopHint);
    dialog->installEventFilter(new TakeKeyboardWhenShown(dialog));
}

void HandKeyboardTo(QWidget* owner) {
    if (!owner) return;
    QWindow* window = owner->window()->windowHandle();
    // Asked of the window itself: the toolkit counts a window whose dialog has the keyboard as
    // active already and would not move the keyboard back to it.
    if (window && window->isVisible()) window->requestActivate();
}

QWidget* KeyboardOwner(QWidget* fallback) {
    QWidget* active = QApplication::activeWindow();
    return active ? active : fallback;
}

}  // namespace dudaruvovivo
