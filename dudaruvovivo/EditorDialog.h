#pragma once

// The dialogs the annotation editor opens (colour, save, messages). The editor's windows bypass the
// window manager to stay above everything, so an ordinary managed dialog would open underneath
// them, unseen, while its modality froze the editor; and when it closed, the window manager would
// hand the keyboard to whatever window lies under the editor. An editor dialog therefore bypasses
// the window manager too, comes up above the editor with the keyboard, and gives the keyboard back
// to the editor's window while it still shows: the keyboard never belongs to nobody, a moment the
// window manager would fill with a window of its own.

#include <QDialog>
#include <QPointer>

#include <utility>

class QWidget;

namespace dudaruvovivo {

// Makes a dialog that is not shown yet a window above the editor's, taking the keyboard when shown.
// The toolkit's own dialogs are asked for, never the desktop's: those are separate windows that
// could not be brought above the editor.
void KeepAboveEditor(QDialog* dialog);

// Gives the keyboard to the window of `owner` (nothing when it is gone).
void HandKeyboardTo(QWidget* owner);

// The window that has the keyboard now, else `fallback`.
QWidget* KeyboardOwner(QWidget* fallback);

template <class Dialog>
class EditorDialog : public Dialog {
public:
    // The keyboard goes back where it was when the dialog was made (the editor or its panel), or
    // to `editor` when none of the program's windows had it; the rest are the dialog's own
    // constructor arguments.
    template <class... Args>
    explicit EditorDialog(QWidget* editor, Args&&... args)
        : Dialog(std::forward<Args>(args)...), keyboard_owner_(KeyboardOwner(editor)) {
        KeepAboveEditor(this);
    }

    void done(int result) override {
        HandKeyboardTo(keyboard_owner_);
        Dialog::done(result);
    }

private:
    QPointer<QWidget> keyboard_owner_;
};

}  // namespace dudaruvovivo
