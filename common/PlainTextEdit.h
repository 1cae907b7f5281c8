#pragma once

#include <QPlainTextEdit>

// A multi-line text field that shows a grey italic hint while it is empty and has no focus. The
// hint is document content: while it shows, the field's plain text is the hint text.
class PlainTextEdit : public QPlainTextEdit {
public:
    explicit PlainTextEdit(QWidget* parent = nullptr);

    void SetPlaceholder(const QString& text);
    const QString& Placeholder() const { return placeholder_; }
    // True when the field holds nothing the user wrote: it is empty or shows exactly the hint.
    bool HoldsNoText() const;

protected:
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void AppendHint();

    QString placeholder_;
};
