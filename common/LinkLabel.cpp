#include "common/LinkLabel.h"

#include <QCoreApplication>
#include <QRegExp>

namespace {

const char kColorTemplate[] =
    "<html><head><style type=text/css>a {color: %1;text-decoration: underline;}</style></head>"
    "<body>%2</body></html>";

}  // namespace

LinkLabel::LinkLabel(QWidget* parent) : QLabel(parent) {}

void LinkLabel::setText(const QString& text) {
    // Only the words between the first ">" and the next "<" are translated: in an anchor these are
    // the visible words, while the tag and its target stay untouched.
    QRegExp words(QStringLiteral(">(.*)<"), Qt::CaseSensitive);
    words.setMinimal(true);
    const int index = words.indexIn(text, 0);
    if (index < 0) {
        link_text_ = text;
    } else {
        const int matched = words.matchedLength();
        const QByteArray source = words.cap(1).toLocal8Bit();
        link_text_ = text.left(index + 1) + QCoreApplication::translate("LinkLabel", source.constData()) +
                     text.right(text.length() - index - matched + 1);
    }
    // As large as its words and no larger: a press beside them, on the same row, is no click on
    // the link. Set here because the forms give their size policies before their texts.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setMinimumSize(0, 0);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    ApplyColor(QStringLiteral("white"));
}

void LinkLabel::ApplyColor(const QString& color) {
    QLabel::setText(QString::fromLatin1(kColorTemplate).arg(color, link_text_));
}

void LinkLabel::mousePressEvent(QMouseEvent*) {
    Q_EMIT Clicked();
    update();
}

void LinkLabel::focusInEvent(QFocusEvent* event) {
    ApplyColor(QStringLiteral("orange"));
    QLabel::focusInEvent(event);
}

void LinkLabel::focusOutEvent(QFocusEvent* event) {
    ApplyColor(QStringLiteral("white"));
    QLabel::focusOutEvent(event);
}
