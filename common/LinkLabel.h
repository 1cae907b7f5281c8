#pragma once

#include <QLabel>
#include <QString>

// The text link of the sign-in forms: one HTML link, underlined, white while the label has no
// keyboard focus and orange while it has. The words of the link are translated into the current
// UI language when the text is set; the markup and the link target stay as given. The label is as
// large as its text, whatever size its form gave it.
class LinkLabel : public QLabel {
    Q_OBJECT
public:
    explicit LinkLabel(QWidget* parent = nullptr);

    // Hides QLabel::setText on purpose, so that designer-generated code holding a LinkLabel sets
    // the link text through here as well.
    void setText(const QString& text);
    // Redisplays the link text with its links in `color` (a Qt colour name).
    void ApplyColor(const QString& color);
    // The last text given to setText, its words translated.
    const QString& LinkText() const { return link_text_; }

Q_SIGNALS:
    // Every mouse press on the label, whatever the button.
    void Clicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    QString link_text_;
};
