/*
 * The hint is appended as document text when a placeholder is set on an empty field or focus
 * leaves an empty one, and cleared when focus enters a field holding nothing of the user's.
 */
#include "common/PlainTextEdit.h"

namespace {

const QString kHintFormat = QStringLiteral("<font color=\"#808080\"><i>%1</i></font>");

}  // namespace

PlainTextEdit::PlainTextEdit(QWidget* parent) : QPlainTextEdit(parent) {}

void PlainTextEdit::SetPlaceholder(const QString& text) {
    placeholder_ = text;
    if (toPlainText().isEmpty()) AppendHint();
}

bool PlainTextEdit::HoldsNoText() const {
    const QString text = toPlainText();
    return text.isEmpty() || (!placeholder_.isNull() && text == placeholder_);
}

// Escaping keeps markup in the placeholder showing as literal text.
void PlainTextEdit::AppendHint() { appendHtml(kHintFormat.arg(placeholder_.toHtmlEscaped())); }

void PlainTextEdit::focusInEvent(QFocusEvent* event) {
    if (!placeholder_.isNull() && HoldsNoText()) clear();
    QPlainTextEdit::focusInEvent(event);
}

void PlainTextEdit::focusOutEvent(QFocusEvent* event) {
    if (!placeholder_.isNull() && toPlainText().isEmpty()) AppendHint();
    QPlainTextEdit::focusOutEvent(event);
}
