#include "dudaruvovivo/EditorDialog.h"

#include "common/linux/WindowActivation.h"
#include "common/linux/XScreens.h"

#include <QAbstractButton>
#include <QApplication>
#include <QColorDialog>
#include <QEvent>
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QWindow>

namespace dudaruvovivo {

namespace {

// Raises a shown window and gives it the keyboard on the next turn of the loop (mapped by then).
void TakeKeyboardSoon(QWidget* window) {
    QTimer::singleShot(0, window, [window] {
        if (!window->isVisible()) return;
        window->raise();
        HandKeyboardTo(window);
    });
}

// The dialog, and the message boxes that the toolkit's own dialogs open over it (a save dialog
// asks before it replaces a file), come up above the editor with the keyboard.
class KeepShownAboveEditor : public QObject {
public:
    explicit KeepShownAboveEditor(QDialog* dialog) : QObject(dialog), dialog_(dialog) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Show) return QObject::eventFilter(watched, event);
        if (watched == dialog_) {
            TakeKeyboardSoon(dialog_);
        } else if (auto* box = qobject_cast<QMessageBox*>(watched); box && box->isWindow() && IsOver(box)) {
            // Shown, not yet mapped: the window still takes the flags as it is. The box's own
            // flags stay as they were, so that the toolkit does not make its window anew.
            if (QWindow* window = box->windowHandle())
                window->setFlags(window->flags() | Qt::X11BypassWindowManagerHint | Qt::WindowStaysOnTopHint);
            QPointer<QWidget> back = box->parentWidget();
            QObject::connect(box, &QMessageBox::buttonClicked, box,
                             [back, dialog = dialog_] { HandKeyboardTo(back, dialog); });
            TakeKeyboardSoon(box);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    bool IsOver(QWidget* widget) const {
        for (QWidget* parent = widget->parentWidget(); parent; parent = parent->parentWidget())
            if (parent == dialog_) return true;
        return false;
    }

    QDialog* dialog_;
};

}  // namespace

void KeepAboveEditor(QDialog* dialog) {
    if (!dialog) return;
    if (auto* colour = qobject_cast<QColorDialog*>(dialog)) colour->setOption(QColorDialog::DontUseNativeDialog);
    if (auto* file = qobject_cast<QFileDialog*>(dialog)) file->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setWindowFlags(dialog->windowFlags() | Qt::X11BypassWindowManagerHint | Qt::WindowStaysOnTopHint);
    // On the editor's X screen, which need not be the default one.
    if (QWidget* parent = dialog->parentWidget()) {
        if (const QWindow* native = parent->window()->windowHandle()) CreateOnXScreen(dialog, native->screen());
    }
    // Watching the whole program: the toolkit's message boxes over the dialog are made and shown
    // inside its own code. The watch ends with the dialog.
    qApp->installEventFilter(new KeepShownAboveEditor(dialog));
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
