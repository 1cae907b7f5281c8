/*
 * Checks a shown Qt window in tests for clipped text and for keyboard focus that cannot be seen,
 * and captures window images. ExpectEveryTextFits runs the label, button and tab/combo checks.
 * Each walks the window's visible children and reports a non-fatal gtest failure tagged with the
 * caller's state text and the widget's name. ExpectFocusIsSeenOnEveryControl grabs the window
 * before and after focusing each tab-focusable control, then counts the changed pixels around the
 * part FocusFrame reports. Shot also saves each image when an environment variable names a folder.
 */
#include "tests/support/DialogLook.h"
#include "tests/support/Slowdown.h"

#include "common/FocusFrame.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QTabBar>
#include <QTest>
#include <QTextDocument>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

namespace testsupport {

namespace {

// Builds "objectName (ClassName)" for failure messages; an unnamed label gives " (QLabel)".
std::string Name(const QWidget* widget) {
    return widget->objectName().toStdString() + " (" + widget->metaObject()->className() + ")";
}

void ExpectLabelsFit(QWidget* window, const std::string& state) {
    for (QLabel* label : window->findChildren<QLabel*>()) {
        // isVisibleTo judges visibility relative to the window, so a label counts if it would show
        // whenever the window shows.
        if (!label->isVisibleTo(window) || label->text().isEmpty()) continue;
        const QRect room = label->contentsRect();
        if (label->wordWrap()) {
            // Wrapped text breaks into lines, so width is not compared; instead the height needed
            // at the current width must fit the label's full height.
            const int height = label->heightForWidth(label->width());
            EXPECT_LE(height, label->height()) << state << ": " << Name(label) << " \""
                                               << label->text().toStdString() << "\" needs " << height << " px high";
            continue;
        }
        // Single-line labels must fit both the needed width and one line's font height inside the
        // contents rect, which excludes frame and margins.
        EXPECT_LE(NeededWidth(label), room.width())
            << state << ": " << Name(label) << " \"" << label->text().toStdString() << "\"";
        EXPECT_LE(QFontMetrics(label->font()).height(), room.height()) << state << ": " << Name(label) << " is too low";
    }
}

// A push button's text keeps the style's margin from the frame on both sides; a check box's or a
// radio button's text fits beside its indicator.
void ExpectButtonsFit(QWidget* window, const std::string& state) {
    for (QAbstractButton* button : window->findChildren<QAbstractButton*>()) {
        if (!button->isVisibleTo(window) || button->text().isEmpty()) continue;
        const QFontMetrics metrics(button->font());
        int needed = metrics.horizontalAdvance(button->text());
        QStyleOptionButton option;
        option.initFrom(button);
        // For check and radio buttons, the left edge of the contents sub-element is the room taken
        // by the indicator, added to the text's advance.
        if (qobject_cast<QCheckBox*>(button)) {
            needed += button->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, button).left();
        } else if (qobject_cast<QRadioButton*>(button)) {
            needed += button->style()->subElementRect(QStyle::SE_RadioButtonContents, &option, button).left();
        } else if (qobject_cast<QPushButton*>(button) && button->styleSheet().isEmpty()) {
            needed += 2 * (button->style()->pixelMetric(QStyle::PM_ButtonMargin, &option, button) +
                           button->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, button));
        }
        EXPECT_LE(needed, button->width())
            << state << ": " << Name(button) << " \"" << button->text().toStdString() << "\"";
    }
}

// Tab titles are never elided, and a combo box shows its whole current text.
void ExpectTabsAndCombosFit(QWidget* window, const std::string& state) {
    for (QTabBar* bar : window->findChildren<QTabBar*>()) {
        if (!bar->isVisibleTo(window)) continue;
        // The style's horizontal tab padding is added once to each title's advance.
        const int padding = bar->style()->pixelMetric(QStyle::PM_TabBarTabHSpace, nullptr, bar);
        for (int i = 0; i < bar->count(); ++i) {
            const int needed = QFontMetrics(bar->font()).horizontalAdvance(bar->tabText(i)) + padding;
            EXPECT_LE(needed, bar->tabRect(i).width()) << state << ": tab \"" << bar->tabText(i).toStdString() << "\"";
        }
    }
    for (QComboBox* combo : window->findChildren<QComboBox*>()) {
        if (!combo->isVisibleTo(window)) continue;
        QStyleOptionComboBox option;
        option.initFrom(combo);
        // The editable flag is copied so subControlRect returns the edit field for this combo's
        // actual mode.
        option.editable = combo->isEditable();
        const QRect field =
            combo->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, combo);
        EXPECT_LE(QFontMetrics(combo->font()).horizontalAdvance(combo->currentText()), field.width())
            << state << ": " << Name(combo) << " \"" << combo->currentText().toStdString() << "\"";
    }
}

}  // namespace

int NeededWidth(const QLabel* label) {
    const QString text = label->text();
    // mightBeRichText is a heuristic; unless the label forces plain text, the HTML is laid out
    // with the label's font and no margin, and the ideal width is rounded up.
    if (Qt::mightBeRichText(text) && label->textFormat() != Qt::PlainText) {
        QTextDocument document;
        document.setDefaultFont(label->font());
        document.setDocumentMargin(0);
        document.setHtml(text);
        return static_cast<int>(std::ceil(document.idealWidth()));
    }
    return QFontMetrics(label->font()).horizontalAdvance(text);
}

void ExpectEveryTextFits(QWidget* window, const std::string& state) {
    ExpectLabelsFit(window, state);
    ExpectButtonsFit(window, state);
    ExpectTabsAndCombosFit(window, state);
}

QImage Shot(QWidget* window, const std::string& name) {
    // Pending layout and paint events are handled first so the grab reflects the current state.
    QApplication::processEvents();
    const QImage image = window->grab().toImage();
    const char* folder = std::getenv("TALVEX_SHOTS_DIR");
    // Saves only when the variable is set and non-empty and a name is given; the image is returned
    // either way.
    if (folder && *folder && !name.empty()) image.save(QString::fromStdString(std::string(folder) + "/" + name + ".png"));
    return image;
}

int DifferingPixels(const QImage& a, const QImage& b, const QRect& area) {
    // Only the overlap of the area with both images is compared. A 10x10 area over 8x8 images
    // compares 64 pixels, and an empty overlap gives 0.
    const QRect inside = area & a.rect() & b.rect();
    int differing = 0;
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x) differing += a.pixel(x, y) != b.pixel(x, y);
    return differing;
}

void ExpectFocusIsSeenOnEveryControl(QWidget* window, const std::string& state) {
    QApplication::setActiveWindow(window);
    // ASSERT returns from this function on timeout, so no control is checked in a window that
    // never became active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window, testsupport::Scaled(5000))) << state;
    std::vector<QWidget*> controls;
    for (QWidget* widget : window->findChildren<QWidget*>()) {
        // A widget that hands its focus to another (a tab widget to its tab bar) is no control.
        if ((widget->focusPolicy() & Qt::TabFocus) && !widget->focusProxy() && widget->isVisibleTo(window) &&
            widget->isEnabled() && !widget->isWindow() && widget->window() == window)
            controls.push_back(widget);
    }
    ASSERT_FALSE(controls.empty()) << state;
    for (QWidget* control : controls) {
        // Clearing any earlier focus keeps the "without" image free of the previous control's
        // focus mark.
        if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();
        const QImage without = Shot(window);
        control->setFocus(Qt::TabFocusReason);
        // If a control refuses focus, the assertion stops the loop there.
        ASSERT_EQ(QApplication::focusWidget(), control) << state << ": " << Name(control);
        const QImage with = Shot(window);
        const QRect part = FocusFrame::FocusedPart(control);
        const QRect around(control->mapTo(window, part.topLeft()), part.size());
        // A ring around the control changes at least its perimeter's worth of pixels; a caret
        // or a changed shade of one edge alone does not reach that.
        const int wanted = around.width() + around.height();
        EXPECT_GE(DifferingPixels(with, without, around.adjusted(-4, -4, 4, 4)), wanted)
            << state << ": the focus on " << Name(control) << " is not seen";
    }
}

}  // namespace testsupport
