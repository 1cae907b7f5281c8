/*
 * Sets up the sign-in form's two text fields at a fixed size with side margins. The password field
 * keeps two flags, Caps Lock and unusual typed characters, and while it has focus with either flag
 * set it widens its right text margin and paints the warning image in that room. Key presses and
 * focus-in recompute the margin before the base handler runs.
 */
#include "common/LoginLineEdit.h"

#include "common/Spinner.h"
#include "common/linux/KeyboardState.h"

#include <QKeyEvent>
#include <QPainter>
#include <QPointF>

namespace {
const int kSideMargin = 5;
const int kMarkRightGap = 9;
}  // namespace

LoginLineEdit::LoginLineEdit(QWidget* parent) : QLineEdit(parent) {
    setFixedSize(214, 33);
    setObjectName(QStringLiteral("edit_login"));
    setTextMargins(kSideMargin, 0, kSideMargin, 0);
    setAttribute(Qt::WA_MacShowFocusRect, false);
}

LoginLineEdit::~LoginLineEdit() = default;

PasswordLineEdit::PasswordLineEdit(QWidget* parent) : LoginLineEdit(parent) {
    InitLoginResources();
    warning_image_ = QImage(QStringLiteral(":/assets/login_edit_warning.png"));
    setObjectName(QStringLiteral("edit_passwd"));
    connect(this, &QLineEdit::textEdited, this, &PasswordLineEdit::CheckIfHasForbiddenChars);
}

void PasswordLineEdit::CheckIfHasForbiddenChars(const QString& new_text) {
    bool forbidden = false;
    for (const QChar c : new_text) {
        // A tab (9) or "é" (233) sets the flag; 127 itself passes.
        if (c.unicode() < 32 || c.unicode() > 127) {
            forbidden = true;
            break;
        }
    }
    forbidden_chars_ = forbidden;
}

bool PasswordLineEdit::IsWarningVisible() const { return hasFocus() && (caps_lock_ || forbidden_chars_); }

void PasswordLineEdit::UpdateTextMargins() {
    // The room is the image width plus 13.5, truncated: an image 16 wide gives 29.
    const int right = IsWarningVisible() ? static_cast<int>(warning_image_.width() + 13.5) : kSideMargin;
    setTextMargins(kSideMargin, 0, right, 0);
}

void PasswordLineEdit::paintEvent(QPaintEvent* event) {
    LoginLineEdit::paintEvent(event);
    if (!IsWarningVisible()) return;
    QPainter painter(this);
    const int x = width() - warning_image_.width() - kMarkRightGap;
    // Centred vertically: in the 33-pixel field a 15-pixel image sits at y = 9.
    const int y = static_cast<int>((height() - warning_image_.height()) * 0.5);
    painter.drawImage(QPointF(x, y), warning_image_);
}

void PasswordLineEdit::keyPressEvent(QKeyEvent* event) {
    // Each press flips the flag; focus-in resets it from the real keyboard state.
    if (event->key() == Qt::Key_CapsLock) caps_lock_ = !caps_lock_;
    UpdateTextMargins();
    LoginLineEdit::keyPressEvent(event);
}

void PasswordLineEdit::focusInEvent(QFocusEvent* event) {
    caps_lock_ = IsCapsLockOn();
    UpdateTextMargins();
    LoginLineEdit::focusInEvent(event);
}
