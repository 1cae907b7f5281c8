#pragma once

#include <QPointer>
#include <QSyntaxHighlighter>
#include <QTextEdit>

#include <functional>
#include <string>

#include "dudaruvovivo/FigureItem.h"
#include "dudaruvovivo/ToolControllerBase.h"

namespace dudaruvovivo {

// Colours the whole text of the in-place editor in the figure's colour.
class GraphTextHighlighter : public QSyntaxHighlighter {
public:
    explicit GraphTextHighlighter(QObject* parent);
    void SetColor(const QColor& color) { color_ = color; }
    QColor color_ = Qt::black;

protected:
    void highlightBlock(const QString& text) override;
};

// The in-place editor of a text figure: plain text, no wrapping, no scroll bars.
class GraphTextEditor : public QTextEdit {
public:
    // onTextChanged runs one event-loop turn after each change of the text.
    GraphTextEditor(QWidget* parent, std::function<void()> onFocusOut, std::function<void()> onTextChanged);
    // Sets the text and fits the editor to it.
    void SetText(const QString& text);
    // Re-colours the text and fits the editor to it.
    void SetColor(const QColor& color);

protected:
    void focusOutEvent(QFocusEvent* event) override;

private:
    GraphTextHighlighter* highlighter_;
    std::function<void()> onFocusOut_;
    std::function<void()> onTextChanged_;
};

// A text figure: the item shows the text; StartEditing swaps it for the in-place editor, and losing
// focus swaps back and reports the change once.
class ToolControllerText : public ToolControllerWithItem<FigureItemText> {
public:
    using TextChangedHandler = std::function<void(const std::string& oldText, const std::string& newText)>;

    // The editor is made in parent (the editor view's viewport), hidden.
    explicit ToolControllerText(QWidget* parent);
    ~ToolControllerText() override;

    void StartEditing() override;
    // Commits the typed text and closes the editor, as losing the focus does.
    void FinishEditing() override;
    // Never while the editor is open; otherwise when the text is empty.
    bool IsEmpty() override;
    // The size of the text as the editor lays it out.
    QSizeF GetSize() override;
    QSharedPointer<MarkerCreatorBase> CreateMarkerCreator() override;
    QRectF UpdateGeometry(const QPointF& from, const QPointF& to, bool transform, int* width) override;
    // The font size follows the width: 8 + 2 x width.
    void SetStyle(const QColor& color, int width) override;

    // UTF-8; invalid UTF-8 gives an empty text.
    void SetText(const std::string& utf8);
    std::string GetText() const;
    void SetTextChangedHandler(TextChangedHandler handler) { onTextChanged_ = std::move(handler); }
    void SetSizeChangedHandler(std::function<void()> handler) { onSizeChanged_ = std::move(handler); }

    GraphTextEditor* GetEditor() const { return editor_; }

private:
    void OnEditorTextChanged();
    void OnEditingFinished();
    void ResizeEditorToDocument();

    // Guarded: the parent widget may delete the editor before the controller goes.
    QPointer<GraphTextEditor> editor_;
    std::function<void()> onSizeChanged_;
    TextChangedHandler onTextChanged_;
    std::string lastText_;
};

}  // namespace dudaruvovivo
