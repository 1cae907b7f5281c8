#pragma once

#include <QImage>
#include <QLineEdit>

// The e-mail field of the sign-in form: a line edit of fixed size with fixed inner margins.
class LoginLineEdit : public QLineEdit {
public:
    explicit LoginLineEdit(QWidget* parent = nullptr);
    ~LoginLineEdit() override;
};

// The password field: while it has keyboard focus and either Caps Lock is on or the typed text
// holds a character outside printable ASCII, a warning mark is drawn inside it at its right end.
class PasswordLineEdit : public LoginLineEdit {
    Q_OBJECT
public:
    explicit PasswordLineEdit(QWidget* parent = nullptr);

    bool IsWarningVisible() const;
    bool CapsLockFlag() const { return caps_lock_; }
    bool ForbiddenCharsFlag() const { return forbidden_chars_; }
    const QImage& WarningImage() const { return warning_image_; }

public Q_SLOTS:
    // Examines the user's own edits only (hung on textEdited): a text set by the program keeps the
    // flag as it was.
    void CheckIfHasForbiddenChars(const QString& new_text);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void UpdateTextMargins();

    bool caps_lock_ = false;
    bool forbidden_chars_ = false;
    QImage warning_image_;
};
