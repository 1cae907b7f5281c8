#include "dudaruvovivo/EditorDialog.h"

#include "common/linux/WindowActivation.h"

#include <QAbstractButton>
#include <QApplication>
#include <QColorDialog>
#include <QEvent>
#include <QFileDialog>
#include <QMessageBox>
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

void HandKeyboardTo(QWidget* owner, QWidget* editor) {
    for (QWidget* candidate : {owner, editor}) {
        QWindow* window = candidate ? candidate->window()->windowHandle() : nullptr;
        if (!window || !window->isVisible()) continue;
        // Asked of the window itself: the toolkit counts a window whose dialog has the keyboard as
        // active already and would not move the keyboard back to it.
        ActivateWindowNow(window);
        return;
    }
}

void BeforeEveryEnd(QDialog* dialog, const std::function<void()>& action) {
    // A message box's buttons end it directly, not through `done`; it tells of the click first.
    if (auto* box = qobject_cast<QMessageBox*>(dialog))
        QObject::connect(box, &QMessageBox::buttonClicked, box, [action] { action(); });
}

QWidget* KeyboardOwner(QWidget* fallback) {
    QWidget* active = QApplication::activeWindow();
    return active ? active : fallback;
}

}  // namespace dudaruvovivo
