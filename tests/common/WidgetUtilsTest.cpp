/*
 * Checks widget_utils helpers on real widgets: FocusWatcher's signal order around the widget's own
 * focus handlers, ClickWatcher counting only left presses while letting them reach the button, and
 * SetFontRecursive and SetWidgetsEnabled on a widget tree. RecordingLineEdit and PressRecorder log
 * the events they see into vectors that each test compares with the expected sequence. Each test
 * ensures a Qt application exists first, and the event tests show their window so focus and mouse
 * events are delivered.
 */
#include "common/WidgetUtils.h"
#include "tests/support/Slowdown.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QDialog>
#include <QFocusEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Records the focus events the line edit itself gets, to show the watcher lets them through.
class RecordingLineEdit : public QLineEdit {
public:
    using QLineEdit::QLineEdit;
    // Null until a test points it at its log; the handlers note nothing while it is unset.
    std::vector<std::string>* events = nullptr;

protected:
    void focusInEvent(QFocusEvent* event) override {
        if (events) events->push_back("edit got focus in");
        QLineEdit::focusInEvent(event);
    }
    void focusOutEvent(QFocusEvent* event) override {
        if (events) events->push_back("edit got focus out");
        QLineEdit::focusOutEvent(event);
    }
};

// Records which press events reach a widget.
class PressRecorder : public QObject {
public:
    std::vector<QEvent::Type> seen;

protected:
    // Notes presses and double clicks and returns false so every event goes on to the widget.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick) {
            seen.push_back(event->type());
        }
        return false;
    }
};

}  // namespace

TEST(FocusWatcher, SignalsInOrderAndTheWidgetStillGetsTheEvent) {
    testsupport::EnsureQtApp();
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* watched = new RecordingLineEdit(&window);
    auto* other = new QLineEdit(&window);
    layout->addWidget(watched);
    layout->addWidget(other);

    std::vector<std::string> events;
    watched->events = &events;
    // Parented to the watched edit, so the edit's deletion frees it.
    auto* watcher = new widget_utils::FocusWatcher(watched);
    EXPECT_EQ(watcher->parent(), watched);
    QObject::connect(watcher, &widget_utils::FocusWatcher::FocusChanged,
                     [&](bool in) { events.push_back(in ? "FocusChanged(true)" : "FocusChanged(false)"); });
    QObject::connect(watcher, &widget_utils::FocusWatcher::FocusIn, [&] { events.push_back("FocusIn"); });
    QObject::connect(watcher, &widget_utils::FocusWatcher::FocusOut, [&] { events.push_back("FocusOut"); });
    QObject::connect(watcher, &widget_utils::FocusWatcher::AfterFocusChanged,
                     [&] { events.push_back("AfterFocusChanged"); });

    window.show();
    window.activateWindow();
    // The window must be active for setFocus to deliver focus events at once.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, testsupport::Scaled(5000)));
    other->setFocus();
    QApplication::processEvents();
    // Drops the events of the first focus move, so only the move back into the watched edit is
    // compared.
    events.clear();

    watched->setFocus();
    ASSERT_TRUE(watched->hasFocus());
    // Nothing waits in the event loop yet: AfterFocusChanged comes only once it turns.
    EXPECT_EQ(events, (std::vector<std::string>{"FocusChanged(true)", "FocusIn", "edit got focus in"}));
    QApplication::processEvents();
    EXPECT_EQ(events.back(), "AfterFocusChanged");

    events.clear();
    other->setFocus();
    QApplication::processEvents();
    // Focus out follows the same order: both watcher signals, then the edit's own handler, then
    // AfterFocusChanged once the loop turns.
    EXPECT_EQ(events, (std::vector<std::string>{"FocusChanged(false)", "FocusOut", "edit got focus out",
                                                "AfterFocusChanged"}));
}

TEST(ClickWatcher, OnlyLeftPressesCount) {
    testsupport::EnsureQtApp();
    QWidget window;
    window.resize(100, 100);
    auto* button = new QPushButton("x", &window);
    window.show();
    auto* watcher = new widget_utils::ClickWatcher(button);
    int clicks = 0;
    int button_clicks = 0;
    QObject::connect(watcher, &widget_utils::ClickWatcher::ClickedLeft, [&] { ++clicks; });
    QObject::connect(button, &QPushButton::clicked, [&] { ++button_clicks; });

    // A right press and release, then a left release with no press, must both leave the count at
    // zero.
    QTest::mousePress(button, Qt::RightButton);
    QTest::mouseRelease(button, Qt::RightButton);
    EXPECT_EQ(clicks, 0);
    QTest::mouseRelease(button, Qt::LeftButton);
    EXPECT_EQ(clicks, 0);
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(clicks, 1);
    // The watcher does not swallow the press: the button still emits clicked.
    EXPECT_EQ(button_clicks, 1);  // the press went on to the button
    // Waits past the double-click interval so the next press is not paired with the last click.
    QTest::qWait(QApplication::doubleClickInterval() + 50);

    // A double click as the window system delivers it: two quick presses, the second of which Qt
    // turns into a double-click event.
    PressRecorder recorder;
    button->installEventFilter(&recorder);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, testsupport::Scaled(5000)));
    const QPoint at = button->mapTo(&window, button->rect().center());
    // Sent through the window handle, as the window system would, so Qt itself turns the second
    // press into a double-click event; the pair adds one to clicks, taking it from 1 to 2.
    QTest::mouseDClick(window.windowHandle(), Qt::LeftButton, Qt::NoModifier, at);
    EXPECT_EQ(recorder.seen, (std::vector<QEvent::Type>{QEvent::MouseButtonPress, QEvent::MouseButtonDblClick}));
    EXPECT_EQ(clicks, 2);
}

TEST(WidgetUtils, FontGoesToEveryDescendantButNotTheRoot) {
    testsupport::EnsureQtApp();
    QDialog dialog;
    // Kept to show the root's own font is left as it was.
    const QFont own = dialog.font();
    auto* group = new QGroupBox("g", &dialog);
    auto* deep = new QLineEdit(group);
    auto* label = new QLabel("l", &dialog);
    widget_utils::SetFontRecursive(&dialog);
    for (QWidget* w : std::vector<QWidget*>{group, deep, label}) {
        // Every descendant, however deep, gets the same family, 10 points and no italics.
        EXPECT_EQ(w->font().family(), "Ubuntu");
        EXPECT_EQ(w->font().pointSize(), 10);
        EXPECT_FALSE(w->font().italic());
    }
    EXPECT_EQ(dialog.font(), own);

    std::vector<QWidget*> row = {group, label};
    // Disabling the group also disables the line edit inside it, which is not in the list;
    // enabling it again brings the line edit back.
    widget_utils::SetWidgetsEnabled(row, false);
    EXPECT_FALSE(group->isEnabled());
    EXPECT_FALSE(deep->isEnabled());
    EXPECT_FALSE(label->isEnabled());
    widget_utils::SetWidgetsEnabled(row, true);
    EXPECT_TRUE(deep->isEnabled());
}
