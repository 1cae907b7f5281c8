/*
 * Lets a text figure be edited in place: the graphics item shows the text, and during editing a
 * GraphTextEditor widget over it takes the keys and is kept in step. StartEditing hides the item
 * and shows the editor, and each editor change is copied to the item and reported through
 * onSizeChanged_. FinishEditing or a focus-out copies the final text, reports the old and new text
 * through onTextChanged_ when they differ, and shows the item again.
 */
#include "dudaruvovivo/ToolControllerText.h"

#include <QScrollBar>
#include <QTextCharFormat>
#include <QTextDocument>

#include "common/CloudUtils.h"
#include "dudaruvovivo/FigureGeometry.h"
#include "dudaruvovivo/MarkerCreatorBase.h"

namespace dudaruvovivo {

GraphTextHighlighter::GraphTextHighlighter(QObject* parent) : QSyntaxHighlighter(parent) {}

void GraphTextHighlighter::highlightBlock(const QString& text) {
    // Colours every character of each block with color_, so the editor shows a single colour.
    QTextCharFormat format;
    format.setForeground(QBrush(color_, Qt::SolidPattern));
    setFormat(0, text.length(), format);
}

GraphTextEditor::GraphTextEditor(QWidget* parent, std::function<void()> onFocusOut,
                                 std::function<void()> onTextChanged)
    : QTextEdit(parent),
      highlighter_(new GraphTextHighlighter(this)),
      onFocusOut_(std::move(onFocusOut)),
      onTextChanged_(std::move(onTextChanged)) {
    // The editor holds plain text without wrapping or scroll bars, so it can be sized to its
    // document and show all of it.
    document()->setUndoRedoEnabled(true);
    setLineWrapMode(QTextEdit::NoWrap);
    setAcceptRichText(false);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setStyleSheet("QTextEdit { background-color: rgba(1, 1, 1, 20) }");
    // Queued: the change is taken up once the editor has laid the new text out.
    const std::function<void()> changed = onTextChanged_;
    connect(this, &QTextEdit::textChanged, this, [changed] {
        if (changed) changed();
    }, Qt::QueuedConnection);
}

void GraphTextEditor::SetText(const QString& text) {
    setPlainText(text);
    const QSizeF size = document()->size();
    resize(qRound(size.width()), qRound(size.height()));
}

void GraphTextEditor::SetColor(const QColor& color) {
    highlighter_->color_ = color;
    // Setting the text again makes the highlighter repaint it in the new colour and resizes the
    // editor.
    SetText(toPlainText());
}

void GraphTextEditor::focusOutEvent(QFocusEvent* event) {
    if (onFocusOut_) onFocusOut_();
    QTextEdit::focusOutEvent(event);
}

ToolControllerText::ToolControllerText(QWidget* parent)
    : ToolControllerWithItem(std::function<QSizeF()>([this] { return GetSize(); })),
      editor_(new GraphTextEditor(
          parent, [this] { OnEditingFinished(); }, [this] { OnEditorTextChanged(); })) {
    editor_->hide();
}

ToolControllerText::~ToolControllerText() {
    onSizeChanged_ = nullptr;
    onTextChanged_ = nullptr;
    // Deleted directly: a focus-out while it goes must not reach this half-destroyed controller.
    delete editor_.data();
}

void ToolControllerText::StartEditing() {
    if (!editor_) return;
    const QRectF br = item_.boundingRect();
    editor_->setFont(item_.font());
    const QPointF pos = item_.pos();
    // The editor is placed at the item's position plus its bounding rectangle's offset, so the
    // text lands where the item drew it.
    editor_->move(RoundToWidget(pos.x()) + RoundToWidget(br.x()), RoundToWidget(pos.y()) + RoundToWidget(br.y()));
    editor_->resize(RoundToWidget(br.width()), RoundToWidget(br.height()));
    editor_->SetColor(item_.brush().color());
    editor_->SetText(item_.text());
    item_.hide();
    editor_->show();
    editor_->setFocus(Qt::OtherFocusReason);
    // Kept so it can be compared with the text when editing ends.
    lastText_ = QStringToUtf8(item_.text());
}

bool ToolControllerText::IsEmpty() {
    // A figure whose editor is open counts as non-empty even before any text is typed.
    if (editor_ && editor_->isVisible()) return false;
    return item_.text().isEmpty();
}

QSizeF ToolControllerText::GetSize() {
    if (!editor_) return item_.boundingRect().size();
    // With an editor, the size is the editor document's layout of the item text, resynced first if
    // the two differ.
    if (editor_->toPlainText() != item_.text()) editor_->SetText(item_.text());
    return editor_->document()->size();
}

QSharedPointer<MarkerCreatorBase> ToolControllerText::CreateMarkerCreator() {
    return QSharedPointer<MarkerCreatorBase>(new MarkerCreatorText());
}

QRectF ToolControllerText::UpdateGeometry(const QPointF& from, const QPointF& to, bool, int*) {
    item_.setPos(RectFromPoints(from, to).normalized().topLeft());
    if (editor_) editor_->move(RoundToWidget(from.x()), RoundToWidget(from.y()));
    const QSizeF size = GetSize();
    // The rectangle starts at `from` and takes the text's size, whatever `to` is.
    return QRectF(from.x(), from.y(), size.width(), size.height());
}

void ToolControllerText::SetStyle(const QColor& color, int width) {
    QBrush brush = item_.brush();
    brush.setColor(color);
    item_.setBrush(brush);
    QFont font = item_.font();
    const int size = TextFontSize(width);
    // pointSize is -1 when the font was sized in pixels, so the new size keeps the font's unit.
    if (font.pointSize() == -1)
        font.setPixelSize(size);
    else
        font.setPointSize(size);
    item_.setFont(font);
    if (!editor_) return;
    editor_->setFont(font);
    editor_->SetColor(color);
    ResizeEditorToDocument();
}

void ToolControllerText::SetText(const std::string& utf8) {
    item_.setText(Utf8ToQString(utf8));
    if (onSizeChanged_) onSizeChanged_();
}

std::string ToolControllerText::GetText() const { return QStringToUtf8(item_.text()); }

void ToolControllerText::ResizeEditorToDocument() {
    const QSizeF size = editor_->document()->size();
    editor_->resize(qRound(size.width()), qRound(size.height()));
}

void ToolControllerText::OnEditorTextChanged() {
    if (!editor_ || !editor_->isVisible()) return;
    const QString text = editor_->toPlainText();
    // Unchanged text, including the echo of the editor's own setPlainText, changes nothing.
    if (text == item_.text()) return;
    item_.setText(text);
    if (onSizeChanged_) onSizeChanged_();
    ResizeEditorToDocument();
    if (QWidget* parent = editor_->parentWidget()) parent->update();
}

void ToolControllerText::FinishEditing() {
    if (editor_ && !editor_->isHidden()) OnEditingFinished();
}

void ToolControllerText::OnEditingFinished() {
    // Hiding a focused editor moves the focus on, which reports here again: nothing is left to do.
    if (editor_ && editor_->isHidden()) return;
    if (editor_) {
        // The editor tells of a change one turn later; what it holds now is what was typed.
        const QString typed = editor_->toPlainText();
        if (typed != item_.text()) {
            item_.setText(typed);
            if (onSizeChanged_) onSizeChanged_();
        }
    }
    const std::string current = QStringToUtf8(item_.text());
    // onTextChanged_ receives the old text and then the new one, only when they differ.
    if (current != lastText_ && onTextChanged_) onTextChanged_(lastText_, current);
    lastText_ = current;
    if (!editor_) return;
    editor_->hide();
    item_.show();
}

}  // namespace dudaruvovivo
