// The tool panel's form, signals, slots, menus, shortcuts, tool tips, keys and dragging, on a
// stand-in selection dialog.

#include "tests/dudaruvovivo/ToolsPanelFixture.h"

#include "common/SharingTargets.h"
#include "tests/support/WaitFor.h"

#include <QAction>
#include <QColorDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QShortcut>
#include <QSignalSpy>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using dudaruvovivo::DemoPen;
using dudaruvovivo::ToolButton;
using dudaruvovivo::ToolInstrument;
using dudaruvovivo::ToolsPanel;
using paneltest::PanelOnDialog;

// The translator is installed once before the suite, and each test builds its own PanelOnDialog.
class ToolsPanelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { paneltest::EnsureTranslator(); }
};

// Searches the panel's whole child tree by object name and returns nullptr when nothing matches or
// the match is not a T.
template <class T = QWidget>
T* Child(QWidget* panel, const char* name) {
    return panel->findChild<T*>(QString::fromLatin1(name));
}

TEST_F(ToolsPanelTest, FormTable) {
    PanelOnDialog f;
    ToolsPanel* panel = f.panel;
    EXPECT_EQ(panel->objectName(), QStringLiteral("ToolsPanel"));
    // The height is fixed at 48 while the width may grow up to QWIDGETSIZE_MAX.
    EXPECT_EQ(panel->size(), QSize(866, 48));
    EXPECT_EQ(panel->minimumSize(), QSize(0, 48));
    EXPECT_EQ(panel->maximumSize(), QSize(16777215, 48));
    EXPECT_TRUE(panel->windowTitle().isEmpty());
    EXPECT_EQ(panel->parentWidget(), f.dialog.get());
    const Qt::WindowFlags flags = panel->windowFlags();
    for (Qt::WindowType flag : {Qt::Dialog, Qt::MSWindowsFixedSizeDialogHint, Qt::X11BypassWindowManagerHint,
                                Qt::FramelessWindowHint, Qt::WindowStaysOnTopHint})
        EXPECT_TRUE(flags.testFlag(flag)) << flag;
    // The rounded mask leaves the very corner out and keeps the rest.
    EXPECT_FALSE(panel->mask().contains(QPoint(0, 0)));
    // A point three pixels in on the top edge and one mid-height on the right edge stay in, so the
    // rounding is only in the corners.
    EXPECT_TRUE(panel->mask().contains(QPoint(3, 0)));
    EXPECT_TRUE(panel->mask().contains(QPoint(865, 24)));

    auto* layout = qobject_cast<QHBoxLayout*>(panel->layout());
    ASSERT_NE(layout, nullptr);
    EXPECT_EQ(layout->spacing(), 0);
    EXPECT_EQ(layout->contentsMargins(), QMargins(12, 0, 12, 0));

    // Each row gives an object name, the exact meta-object class name, the fixed size, an English
    // word the tool tip must contain, and whether the widget is checkable and enabled right after
    // construction.
    const struct Item {
        const char* name;
        const char* class_name;
        QSize size;
        const char* label;
        bool checkable;
        bool enabled;
    } items[] = {
        {"but_undo", "dudaruvovivo::ToolInstrument", {40, 40}, "Undo", false, true},
        {"but_redo", "dudaruvovivo::ToolInstrument", {40, 40}, "Redo", false, true},
        {"sl_width", "QSlider", {132, 40}, "Thickness", false, true},
        {"but_demo_pen", "dudaruvovivo::DemoPen", {55, 40}, "Color", false, true},
        {"but_draw_pencil", "dudaruvovivo::ToolInstrument", {40, 40}, "Pencil", true, true},
        {"but_draw_arrow", "dudaruvovivo::ToolInstrument", {40, 40}, "Arrow", true, true},
        {"but_ellipse", "dudaruvovivo::ToolInstrument", {40, 40}, "Ellipse", true, true},
        {"but_rect", "dudaruvovivo::ToolInstrument", {40, 40}, "Rectangle", true, true},
        {"but_line", "dudaruvovivo::ToolInstrument", {40, 40}, "Line", true, true},
        {"but_text", "dudaruvovivo::ToolInstrument", {40, 40}, "Text", true, true},
        {"but_number", "dudaruvovivo::ToolInstrument", {40, 40}, "Counter", true, true},
        {"but_hide", "dudaruvovivo::ToolInstrument", {40, 40}, "Blur", true, true},
        {"but_del", "dudaruvovivo::ToolInstrument", {40, 40}, "Delete", true, false},
        {"but_public", "dudaruvovivo::ToolInstrument", {55, 40}, "Copy link", true, true},
        {"but_ok", "dudaruvovivo::ToolButton", {120, 40}, "Done", false, true},
    };
    // Widgets of the layout, left to right, with the five 8-pixel gaps where the form puts them.
    std::vector<std::string> row;
    // Sums the widths across the layout: the minimum widths plus 8 per spacer are 842, and the
    // 12-pixel margins bring that to the 866 asserted below.
    int width = 0;
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        // Spacer entries must be fixed 8 by 20 items; other entries are widgets, recorded by
        // object name.
        if (item->spacerItem()) {
            EXPECT_EQ(item->spacerItem()->sizeHint(), QSize(8, 20));
            EXPECT_EQ(item->spacerItem()->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
            row.push_back("gap");
            width += 8;
        } else {
            row.push_back(item->widget()->objectName().toStdString());
            width += item->widget()->minimumWidth();
        }
    }
    EXPECT_EQ(row, (std::vector<std::string>{"but_undo", "but_redo", "gap", "sl_width", "but_demo_pen", "gap",
                                             "but_draw_pencil", "but_draw_arrow", "but_ellipse", "but_rect",
                                             "but_line", "gap", "but_text", "but_number", "gap", "but_hide",
                                             "but_del", "gap", "but_public", "but_ok"}));
    EXPECT_EQ(width + 12 + 12, 866);

    QWidget* previous = nullptr;
    for (const Item& item : items) {
        QWidget* w = Child(panel, item.name);
        ASSERT_NE(w, nullptr) << item.name;
        EXPECT_STREQ(w->metaObject()->className(), item.class_name) << item.name;
        EXPECT_EQ(w->minimumSize(), item.size) << item.name;
        EXPECT_EQ(w->maximumSize(), item.size) << item.name;
        EXPECT_EQ(w->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed) << item.name;
        // Every widget shows the pointing hand cursor except the colour button, which keeps the
        // arrow.
        EXPECT_EQ(w->cursor().shape(), std::string(item.name) == "but_demo_pen" ? Qt::ArrowCursor
                                                                               : Qt::PointingHandCursor)
            << item.name;
        EXPECT_TRUE(w->toolTip().contains(QString::fromLatin1(item.label))) << item.name;
        EXPECT_EQ(w->isEnabled(), item.enabled) << item.name;
        // Only buttons are checked for checkability, so the slider is skipped.
        if (auto* button = qobject_cast<QAbstractButton*>(w)) { EXPECT_EQ(button->isCheckable(), item.checkable); }
        // The focus chain follows the layout up to the share button.
        if (previous) { EXPECT_EQ(previous->nextInFocusChain(), w) << item.name; }
        // Resetting previous after but_public leaves the chain link from the share button to
        // but_ok unchecked.
        previous = std::string(item.name) == "but_public" ? nullptr : w;
    }

    // The slider runs 1 to 30 with a page step of 1 and no tracking, so the value only changes on
    // release; the drag test depends on this.
    auto* slider = Child<QSlider>(panel, "sl_width");
    EXPECT_EQ(slider->orientation(), Qt::Horizontal);
    EXPECT_EQ(slider->minimum(), 1);
    EXPECT_EQ(slider->maximum(), 30);
    EXPECT_EQ(slider->pageStep(), 1);
    EXPECT_EQ(slider->value(), 15);
    EXPECT_FALSE(slider->hasTracking());

    // Right after construction: the rectangle highlighted, the preview at width 15.
    for (ToolInstrument* tool : panel->findChildren<ToolInstrument*>()) {
        // At construction only but_rect is active.
        EXPECT_EQ(tool->IsActive(), tool->objectName() == QStringLiteral("but_rect")) << tool->objectName().toStdString();
    }
    // Width 15 gives a diameter of 4 + 12 × 15 / 30 = 10, the same formula the slider tests check.
    EXPECT_DOUBLE_EQ(Child<DemoPen>(panel, "but_demo_pen")->Diameter(), 10.0);
    EXPECT_TRUE(Child<DemoPen>(panel, "but_demo_pen")->IsDropDown());
    EXPECT_TRUE(Child<ToolInstrument>(panel, "but_public")->IsDropDown());
    EXPECT_EQ(Child<ToolInstrument>(panel, "but_public")->size(), QSize(55, 40));
    // The dialog's re-activation timer stays silent from now on.
    EXPECT_TRUE(f.timer->signalsBlocked());
}

// Each tool button's signal, the usage counter with the button's name, and the highlight.
TEST_F(ToolsPanelTest, ToolClicksEmitTheirSignalCountAndMoveTheHighlight) {
    PanelOnDialog f;
    // Records each usage counter call made from here on, with name, value and additional text.
    auto counters = testsupport::RecordingCounterSender::Install();
    // Both counts non-zero enable undo and redo, so their clicks emit signals too.
    f.panel->OnUndoRedoChanged(1, 1);
    // std::map visits the buttons in name order, not layout order; the tests below rely on
    // neither.
    const std::map<std::string, const char*> signal_of = {
        {"but_draw_pencil", SIGNAL(CreatePancil())}, {"but_draw_arrow", SIGNAL(CreateArrow())},
        {"but_ellipse", SIGNAL(CreateEllipse())},    {"but_rect", SIGNAL(CreateRect())},
        {"but_line", SIGNAL(CreateLine())},          {"but_text", SIGNAL(CreateText())},
        {"but_number", SIGNAL(CreateNumber())},      {"but_hide", SIGNAL(CreateBlur())},
        {"but_undo", SIGNAL(Undo())},                {"but_redo", SIGNAL(Redo())},
    };
    for (const auto& entry : signal_of) {
        std::map<std::string, std::unique_ptr<QSignalSpy>> spies;
        // Fresh spies for every click, so each click is checked against all ten signals.
        for (const auto& other : signal_of) spies[other.first] = std::make_unique<QSignalSpy>(f.panel, other.second);
        // The tool's signal comes before the highlight moves: the editor switches first.
        bool highlighted_at_signal = true;
        auto* button = Child<ToolInstrument>(f.panel, entry.first.c_str());
        // probe's lambda runs inside the panel's emission, because the string-based connection
        // below is direct in a single thread, so it sees the highlight as it was when the signal
        // went out.
        QAction probe(nullptr);  // a slot to hang the look at the highlight on
        QObject::connect(&probe, &QAction::triggered, [&] { highlighted_at_signal = button->IsActive(); });
        QObject::connect(f.panel, entry.second, &probe, SLOT(trigger()));
        const size_t counted = counters->Counters().size();
        QTest::mouseClick(button, Qt::LeftButton);
        for (const auto& spy : spies) {
            EXPECT_EQ(spy.second->count(), spy.first == entry.first ? 1 : 0) << entry.first << " -> " << spy.first;
        }
        const auto calls = counters->Counters();
        // Each click adds exactly one counter call, named dudaruvovivo_tool with value 1 and the
        // button's object name as its extra text.
        ASSERT_EQ(calls.size(), counted + 1) << entry.first;
        EXPECT_EQ(calls.back().name, "dudaruvovivo_tool");
        EXPECT_EQ(calls.back().value, 1);
        EXPECT_EQ(calls.back().additional, entry.first);
        const bool is_tool = entry.first != "but_undo" && entry.first != "but_redo";
        // For undo and redo the highlight at signal time is not checked.
        if (is_tool) { EXPECT_FALSE(highlighted_at_signal) << entry.first; }
        // Exactly the clicked tool is highlighted; undo and redo leave none.
        for (ToolInstrument* tool : f.panel->findChildren<ToolInstrument*>()) {
            // Undo and redo clear every highlight, because is_tool is false for them.
            EXPECT_EQ(tool->IsActive(), is_tool && tool == button) << entry.first << " " << tool->objectName().toStdString();
        }
    }
}

TEST_F(ToolsPanelTest, DeleteAndUndoRedoFollowTheEditor) {
    PanelOnDialog f;
    auto* del = Child<ToolInstrument>(f.panel, "but_del");
    auto* undo = Child<ToolInstrument>(f.panel, "but_undo");
    auto* redo = Child<ToolInstrument>(f.panel, "but_redo");
    const struct {
        int undo_count, redo_count;
        bool undo_enabled, redo_enabled;
    } cases[] = {{0, 0, false, false}, {3, 0, true, false}, {0, 1, false, true}, {-1, 1000, true, true}};
    for (const auto& c : cases) {
        f.panel->OnUndoRedoChanged(c.undo_count, c.redo_count);
        EXPECT_EQ(undo->isEnabled(), c.undo_enabled) << c.undo_count;
        EXPECT_EQ(redo->isEnabled(), c.redo_enabled) << c.redo_count;
    }
    QSignalSpy deleted(f.panel, &ToolsPanel::DeleteClicked);
    QTest::mouseClick(del, Qt::LeftButton);
    // A click on the still disabled delete button emits nothing.
    EXPECT_EQ(deleted.count(), 0);
    f.panel->EnableDeleteAction(true);
    QTest::mouseClick(del, Qt::LeftButton);
    EXPECT_EQ(deleted.count(), 1);
    f.panel->EnableDeleteAction(false);
    EXPECT_FALSE(del->isEnabled());
}

// The slider's handle centre in the slider's coordinates.
QPoint HandleCentre(QSlider* slider) {
    // Builds the style option from the slider's live state and asks the style for the handle
    // rectangle, so the press lands on the handle in any style.
    QStyleOptionSlider option;
    option.initFrom(slider);
    option.orientation = slider->orientation();
    option.minimum = slider->minimum();
    option.maximum = slider->maximum();
    option.sliderPosition = slider->sliderPosition();
    option.sliderValue = slider->value();
    return slider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, slider).center();
}

void SendMouse(QWidget* widget, QEvent::Type type, QPoint pos, Qt::MouseButton button, Qt::MouseButtons buttons) {
    // Sent directly with an explicit buttons state, so move events report the left button as held,
    // as a real drag does; the global position is mapped from the local one.
    QMouseEvent event(type, pos, widget->mapToGlobal(pos), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

TEST_F(ToolsPanelTest, SliderDragGivesEveryStepThenOneChangeKeysOnlyTheChange) {
    PanelOnDialog f;
    f.panel->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(f.panel, testsupport::Scaled(5000)));
    auto* slider = Child<QSlider>(f.panel, "sl_width");
    auto* pen = Child<DemoPen>(f.panel, "but_demo_pen");
    QSignalSpy changing(f.panel, &ToolsPanel::WidthChanging);
    QSignalSpy changed(f.panel, &ToolsPanel::WidthChanged);

    const QPoint start = HandleCentre(slider);
    SendMouse(slider, QEvent::MouseButtonPress, start, Qt::LeftButton, Qt::LeftButton);
    ASSERT_TRUE(slider->isSliderDown());
    std::vector<int> seen;
    // Ten moves, 4 pixels apart, 40 pixels to the right in all.
    for (int dx = 4; dx <= 40; dx += 4) {
        SendMouse(slider, QEvent::MouseMove, start + QPoint(dx, 0), Qt::NoButton, Qt::LeftButton);
        // The preview follows the handle during the drag.
        EXPECT_DOUBLE_EQ(pen->Diameter(), 4 + 12.0 * slider->sliderPosition() / 30);
    }
    for (const auto& args : changing) seen.push_back(args.at(0).toInt());
    // WidthChanging fires once per new position during the drag: at least three values, each above
    // the one before.
    ASSERT_GE(seen.size(), 3u);
    for (size_t i = 1; i < seen.size(); ++i) { EXPECT_GT(seen[i], seen[i - 1]); }
    // With tracking off, WidthChanged stays silent until the release.
    EXPECT_EQ(changed.count(), 0);
    SendMouse(slider, QEvent::MouseButtonRelease, start + QPoint(40, 0), Qt::LeftButton, Qt::NoButton);
    // The release gives one WidthChanged, with the last value seen during the drag.
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.at(0).at(0).toInt(), seen.back());
    EXPECT_EQ(slider->value(), seen.back());

    changing.clear();
    changed.clear();
    slider->setFocus();
    // Left lowers the value by the single step of 1 and PageUp raises it by the page step of 1;
    // each gives a WidthChanged at once and no WidthChanging.
    QTest::keyClick(slider, Qt::Key_Left);
    QTest::keyClick(slider, Qt::Key_PageUp);
    EXPECT_EQ(changing.count(), 0);
    ASSERT_EQ(changed.count(), 2);
    EXPECT_EQ(changed.at(0).at(0).toInt(), seen.back() - 1);
    EXPECT_EQ(changed.at(1).at(0).toInt(), seen.back());
    // The preview ends back at the value the drag left.
    EXPECT_DOUBLE_EQ(pen->Diameter(), 4 + 12.0 * seen.back() / 30);
}

TEST_F(ToolsPanelTest, SetWidthAndSetColorShowWithoutSignals) {
    PanelOnDialog f;
    auto* slider = Child<QSlider>(f.panel, "sl_width");
    auto* pen = Child<DemoPen>(f.panel, "but_demo_pen");
    QSignalSpy changing(f.panel, &ToolsPanel::WidthChanging);
    QSignalSpy changed(f.panel, &ToolsPanel::WidthChanged);
    QSignalSpy colour(f.panel, &ToolsPanel::ColorChanged);
    const struct {
        int width;
        int slider;
        double diameter;
    } cases[] = {{15, 15, 10.0}, {6, 6, 6.4}, {1, 1, 4.4}, {30, 30, 16.0}, {45, 30, 22.0}, {0, 1, 4.0}};
    for (const auto& c : cases) {
        f.panel->SetWidth(c.width);
        EXPECT_EQ(slider->value(), c.slider) << c.width;
        // An out-of-range width is clamped by the slider; the preview shows it as it came.
        EXPECT_DOUBLE_EQ(pen->Diameter(), c.diameter) << c.width;
    }
    f.panel->SetColor(QColor(QStringLiteral("#fc0d1b")));
    EXPECT_EQ(pen->Color(), QColor(QStringLiteral("#fc0d1b")));
    // Neither setter emits any of the three signals.
    EXPECT_EQ(changing.count() + changed.count() + colour.count(), 0);
}

// Answers the next colour dialog from a timer: picks the colour, or cancels for an invalid one.
void AnswerColourDialog(const QColor& colour, QColor* initial) {
    // singleShot(0) fires inside the nested event loop of the modal dialog the following click
    // opens; initial receives the colour the dialog started with.
    QTimer::singleShot(0, [colour, initial] {
        auto* dialog = qobject_cast<QColorDialog*>(QApplication::activeModalWidget());
        if (!dialog) {
            AnswerColourDialog(colour, initial);  // not open yet: try again on the next turn
            return;
        }
        *initial = dialog->currentColor();
        // An invalid colour means cancel: the dialog is rejected without changing its colour.
        if (colour.isValid()) {
            dialog->setCurrentColor(colour);
            dialog->accept();
        } else {
            dialog->reject();
        }
    });
}

TEST_F(ToolsPanelTest, ColourDialogChoiceIsShownAndEmittedCancelChangesNothing) {
    PanelOnDialog f;
    f.panel->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(f.panel, testsupport::Scaled(5000)));
    auto* pen = Child<DemoPen>(f.panel, "but_demo_pen");
    f.panel->SetColor(QColor(QStringLiteral("#fc0d1b")));
    QSignalSpy colour(f.panel, &ToolsPanel::ColorChanged);

    QColor initial;
    AnswerColourDialog(QColor(QStringLiteral("#123456")), &initial);
    // The click returns only after the modal dialog has been answered and closed.
    QTest::mouseClick(pen, Qt::LeftButton);
    // The dialog opens on the colour set by SetColor.
    EXPECT_EQ(initial, QColor(QStringLiteral("#fc0d1b")));
    // Accepting emits ColorChanged once, with the chosen colour, and updates the preview.
    ASSERT_EQ(colour.count(), 1);
    EXPECT_EQ(colour.at(0).at(0).value<QColor>(), QColor(QStringLiteral("#123456")));
    EXPECT_EQ(pen->Color(), QColor(QStringLiteral("#123456")));

    AnswerColourDialog(QColor(), &initial);
    QTest::mouseClick(pen, Qt::LeftButton);
    EXPECT_EQ(initial, QColor(QStringLiteral("#123456")));  // the last choice is the new start
    // Cancelling emits nothing and leaves the preview as it was.
    EXPECT_EQ(colour.count(), 1);
    EXPECT_EQ(pen->Color(), QColor(QStringLiteral("#123456")));
}

TEST_F(ToolsPanelTest, DoneAndShareMenusAndTheirSignals) {
    // Runs the same checks once per interface language, each on a fresh panel.
    for (int language : {English, Russian}) {
        PanelOnDialog f(language);
        QSignalSpy finish(f.panel, &ToolsPanel::FinishClicked);
        QSignalSpy save(f.panel, &ToolsPanel::SaveToFile);
        QSignalSpy copy(f.panel, &ToolsPanel::CopyToClipboard);
        QSignalSpy close(f.panel, &ToolsPanel::ClickClose);

        QTest::mouseClick(f.form().but_ok->MainButton(), Qt::LeftButton);
        ASSERT_EQ(finish.count(), 1);
        // The main part of the Done button asks for CopyLink.
        EXPECT_EQ(finish.at(0).at(0).value<utils::DudaruvovivoTask>(), utils::CopyLink);
        EXPECT_EQ(f.form().but_ok->DropDownButton()->Menu(), f.panel->DoneMenu());
        EXPECT_EQ(f.form().but_public->Menu(), f.panel->ShareMenu());

        const QList<QAction*> done = f.panel->DoneMenu()->actions();
        // The Done menu has Save as, Copy image, a separator and Cancel, in that order.
        ASSERT_EQ(done.size(), 4);
        EXPECT_EQ(done[0]->text(), language == Russian ? QStringLiteral("Сохранить как...") : QStringLiteral("Save as..."));
        EXPECT_EQ(done[1]->text(), language == Russian ? QStringLiteral("Копировать изображение") : QStringLiteral("Copy image"));
        EXPECT_TRUE(done[2]->isSeparator());
        EXPECT_EQ(done[3]->text(), language == Russian ? QStringLiteral("Отменить") : QStringLiteral("Cancel"));
        EXPECT_EQ(done[0]->shortcut(), QKeySequence(QKeySequence::Save));
        EXPECT_EQ(done[1]->shortcut(), QKeySequence(QStringLiteral("Ctrl+Shift+C")));
        EXPECT_EQ(done[3]->shortcut(), QKeySequence(Qt::Key_Escape));
        // Each entry's trigger emits its own signal exactly once.
        done[0]->trigger();
        done[1]->trigger();
        done[3]->trigger();
        EXPECT_EQ(save.count(), 1);
        EXPECT_EQ(copy.count(), 1);
        EXPECT_EQ(close.count(), 1);

        const QList<QAction*> share = f.panel->ShareMenu()->actions();
        ASSERT_EQ(share.size(), 6);
        // Cleared so that after triggering entry n the spy holds exactly n emissions.
        finish.clear();
        for (int task = 1; task <= 6; ++task) {
            // Share entries follow the task numbers 1 to 6; each takes its label, shortcut and
            // task from the target found for that number, the label translated in the ToolsPanel
            // context.
            const SharingTarget* target = FindSharingTarget(task);
            QAction* action = share[task - 1];
            EXPECT_EQ(action->text(), QCoreApplication::translate("ToolsPanel", target->label)) << task;
            if (language == Russian && task == 1) { EXPECT_EQ(action->text(), QStringLiteral("Эл. почта")); }
            EXPECT_EQ(action->shortcut(), QKeySequence(QString::fromLatin1(target->shortcut))) << task;
            EXPECT_FALSE(action->icon().isNull()) << task;
            action->trigger();
            ASSERT_EQ(finish.count(), task);
            EXPECT_EQ(finish.back().at(0).value<utils::DudaruvovivoTask>(), target->task);
        }
    }
}

TEST_F(ToolsPanelTest, ShareFromAnUnknownSenderIsLoggedAndIgnored) {
    PanelOnDialog f;
    QSignalSpy finish(f.panel, &ToolsPanel::FinishClicked);
    QAction stranger(QStringLiteral("stranger"), nullptr);
    // An action the panel did not create is wired straight to the share slot.
    QObject::connect(&stranger, &QAction::triggered, f.panel, &ToolsPanel::OnPublicScreenshot);
    testsupport::LogCapture log;
    stranger.trigger();
    EXPECT_EQ(finish.count(), 0);
    // Such a sender gives no FinishClicked but an error line in the log.
    EXPECT_TRUE(log.Contains("[ERROR] ")) << log.Text();
    EXPECT_TRUE(log.Contains("Receive invalid signal.")) << log.Text();
}

// Every key the panel binds, the signal it gives, and whether that works in the panel's own window
// (buttons) or only in the selection dialog (menu entries). One press must never give two.
struct KeyCase {
    // The key pressed, the old-style signature of the signal it must give, and whether it also
    // works while the panel's own window is active.
    QKeySequence key;
    const char* signal;
    bool in_panel;
};

// Backspace deletes in both windows, Delete only in the dialog; Ctrl+Return and the six share keys
// all give FinishClicked.
std::vector<KeyCase> BoundKeys() {
    return {
        {QKeySequence(QStringLiteral("Ctrl+1")), SIGNAL(CreatePancil()), true},
        {QKeySequence(QStringLiteral("Ctrl+2")), SIGNAL(CreateArrow()), true},
        {QKeySequence(QStringLiteral("Ctrl+3")), SIGNAL(CreateEllipse()), true},
        {QKeySequence(QStringLiteral("Ctrl+4")), SIGNAL(CreateRect()), true},
        {QKeySequence(QStringLiteral("Ctrl+5")), SIGNAL(CreateLine()), true},
        {QKeySequence(QStringLiteral("Ctrl+6")), SIGNAL(CreateText()), true},
        {QKeySequence(QStringLiteral("Ctrl+7")), SIGNAL(CreateNumber()), true},
        {QKeySequence(QStringLiteral("Ctrl+8")), SIGNAL(CreateBlur()), true},
        {QKeySequence(QStringLiteral("Ctrl+Return")), SIGNAL(FinishClicked(utils::DudaruvovivoTask)), true},
        {QKeySequence(QKeySequence::Undo), SIGNAL(Undo()), true},
        {QKeySequence(QKeySequence::Redo), SIGNAL(Redo()), true},
        {QKeySequence(Qt::Key_Backspace), SIGNAL(DeleteClicked()), true},
        {QKeySequence(Qt::Key_Delete), SIGNAL(DeleteClicked()), false},
        {QKeySequence(QKeySequence::Save), SIGNAL(SaveToFile()), false},
        {QKeySequence(QStringLiteral("Ctrl+Shift+C")), SIGNAL(CopyToClipboard()), false},
        {QKeySequence(QStringLiteral("Ctrl+E")), SIGNAL(FinishClicked(utils::DudaruvovivoTask)), false},
        {QKeySequence(QStringLiteral("Ctrl+T")), SIGNAL(FinishClicked(utils::DudaruvovivoTask)), false},
        {QKeySequence(QStringLiteral("Ctrl+W")), SIGNAL(FinishClicked(utils::DudaruvovivoTask)), false},
        {QKeySequence(QStringLiteral("Ctrl+L")), SIGNAL(FinishClicked(utils::DudaruvovivoTask)), false},
        {QKeySequence(QStringLiteral("Ctrl+F")), SIGNAL(FinishClicked(utils::DudaruvovivoTask)), false},
        {QKeySequence(QStringLiteral("Ctrl+R")), SIGNAL(FinishClicked(utils::DudaruvovivoTask)), false},
    };
}

// Makes the window the active one, once the activations that showing windows queued are through.
bool Activate(QWidget* window) {
    // Waits 20 ms so queued activations run first, then activates the window and waits up to 5 s
    // for it to become active.
    QTest::qWait(20);
    window->activateWindow();
    return testsupport::WaitFor([window] { return QApplication::activeWindow() == window; }, 5000);
}

void Press(QWidget* window, const QKeySequence& key) {
    // key[0] is the first chord as one int of key and modifiers, split here by
    // KeyboardModifierMask; any later chord is never pressed.
    const int combined = key[0];
    QTest::keyClick(window, static_cast<Qt::Key>(combined & ~Qt::KeyboardModifierMask),
                    Qt::KeyboardModifiers(combined & Qt::KeyboardModifierMask));
}

TEST_F(ToolsPanelTest, EveryShortcutFiresOnceInTheDialogAndButtonsAlsoInThePanel) {
    PanelOnDialog f;
    // Undo, redo and delete are enabled, so no shortcut is blocked by a disabled button.
    f.panel->OnUndoRedoChanged(1, 1);
    f.panel->EnableDeleteAction(true);
    f.dialog->show();
    f.panel->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(f.panel, testsupport::Scaled(5000)));
    const char* all_signals[] = {SIGNAL(CreatePancil()), SIGNAL(CreateArrow()), SIGNAL(CreateEllipse()),
                                 SIGNAL(CreateRect()),   SIGNAL(CreateLine()),  SIGNAL(CreateText()),
                                 SIGNAL(CreateNumber()), SIGNAL(CreateBlur()),  SIGNAL(FinishClicked(utils::DudaruvovivoTask)),
                                 SIGNAL(Undo()),         SIGNAL(Redo()),        SIGNAL(DeleteClicked()),
                                 SIGNAL(SaveToFile()),   SIGNAL(CopyToClipboard()), SIGNAL(ClickClose())};
    // The dialog is tried first, then the panel.
    for (QWidget* window : {static_cast<QWidget*>(f.dialog.get()), static_cast<QWidget*>(f.panel)}) {
        ASSERT_TRUE(Activate(window));
        for (const KeyCase& c : BoundKeys()) {
            std::map<std::string, std::unique_ptr<QSignalSpy>> spies;
            // Fresh spies on all fifteen signals for every key, so a stray emission on any of them
            // is caught.
            for (const char* s : all_signals) spies[s] = std::make_unique<QSignalSpy>(f.panel, s);
            Press(QApplication::activeWindow(), c.key);
            // In the dialog every key must work; in the panel only those marked in_panel.
            const bool expected = window == f.dialog.get() || c.in_panel;
            // A button's own shortcut clicks it the way a key on a focused button does, a moment
            // later; then give a second click time to show up.
            if (expected) {
                EXPECT_TRUE(testsupport::WaitFor([&] { return spies.at(c.signal)->count() > 0; }, 2000))
                    << c.key.toString().toStdString();
            }
            // Waits another 200 ms so a duplicate emission would be counted before the check.
            QTest::qWait(200);
            for (const auto& spy : spies) {
                // Only the key's own signal fires, once, and every other signal stays silent.
                EXPECT_EQ(spy.second->count(), spy.first == c.signal && expected ? 1 : 0)
                    << c.key.toString().toStdString() << " in " << window->objectName().toStdString() << ": "
                    << spy.first;
            }
            // A menu entry pressed in the panel reaches the dialog as a key press and so its focus.
            if (!expected) {
                // Re-activates the panel so the next key goes to it again.
                ASSERT_TRUE(Activate(window));
            }
        }
    }
}

TEST_F(ToolsPanelTest, ShortcutsOfDisabledButtonsAndEscapeDoNothingInTheDialog) {
    PanelOnDialog f;
    f.dialog->show();
    f.panel->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(f.panel, testsupport::Scaled(5000)));
    ASSERT_TRUE(Activate(f.dialog.get()));
    QSignalSpy undo(f.panel, &ToolsPanel::Undo);
    QSignalSpy redo(f.panel, &ToolsPanel::Redo);
    QSignalSpy del(f.panel, &ToolsPanel::DeleteClicked);
    QSignalSpy close(f.panel, &ToolsPanel::ClickClose);
    // Undo and redo are disabled here, and delete still is from construction.
    f.panel->OnUndoRedoChanged(0, 0);
    for (const QKeySequence& key : {QKeySequence(QKeySequence::Undo), QKeySequence(QKeySequence::Redo),
                                    QKeySequence(Qt::Key_Delete), QKeySequence(Qt::Key_Backspace),
                                    QKeySequence(Qt::Key_Escape)})
        Press(f.dialog.get(), key);
    // No key for a disabled button emits anything.
    EXPECT_EQ(undo.count() + redo.count() + del.count(), 0);
    EXPECT_EQ(close.count(), 0);  // Escape is the dialog's own key, not the "Cancel" entry's

    // Held keys: button shortcuts repeat, menu entries fire once per press.
    std::map<QString, bool> repeats;
    // The shortcuts are looked up among the dialog's children and keyed by their text; .at throws,
    // failing the test, if a key is missing.
    for (QShortcut* shortcut : f.dialog->findChildren<QShortcut*>())
        repeats[shortcut->key().toString()] = shortcut->autoRepeat();
    EXPECT_TRUE(repeats.at(QKeySequence(QKeySequence::Undo).toString()));
    EXPECT_TRUE(repeats.at(QStringLiteral("Ctrl+1")));
    EXPECT_FALSE(repeats.at(QKeySequence(QKeySequence::Save).toString()));
    EXPECT_FALSE(repeats.at(QStringLiteral("Ctrl+E")));
}

TEST_F(ToolsPanelTest, ToolTipsShowTheLabelAndTheShortcut) {
    for (int language : {English, Russian}) {
        PanelOnDialog f(language);
        const struct {
            const char* name;
            const char* english;
            const char* russian;
            QString key;  // empty: one cell only
        } cases[] = {
            {"but_draw_pencil", "Pencil", "Карандаш", QStringLiteral("Ctrl+1")},
            {"but_hide", "Blur", "Размытие", QStringLiteral("Ctrl+8")},
            {"but_del", "Delete", "Удалить", QKeySequence(Qt::Key_Backspace).toString(QKeySequence::NativeText)},
            {"but_undo", "Undo", "Отменить", QKeySequence(QKeySequence::Undo).toString(QKeySequence::NativeText)},
            {"but_demo_pen", "Color", "Цвет", QString()},
            {"but_public", "Copy link", "Копировать ссылку", QString()},
            {"sl_width", "Thickness", "Толщина", QString()},
        };
        for (const auto& c : cases) {
            const QString tip = Child(f.panel, c.name)->toolTip();
            const QString label = QString::fromUtf8(language == Russian ? c.russian : c.english);
            // Each tip is an HTML table with the label in black and, for buttons with a key, a
            // second cell holding the native shortcut text.
            EXPECT_TRUE(tip.startsWith(QStringLiteral("<table"))) << c.name;
            EXPECT_TRUE(tip.contains(QStringLiteral("<font color='black'>") + label + QStringLiteral("</font>")))
                << c.name << " " << tip.toStdString();
            EXPECT_EQ(tip.count(QStringLiteral("<td")), c.key.isEmpty() ? 1 : 2) << c.name;
            if (!c.key.isEmpty()) { EXPECT_TRUE(tip.contains(QStringLiteral(">") + c.key + QStringLiteral("</td>"))) << c.name; }
        }
        // The Done button's tip holds its label and the native form of Ctrl+Return.
        const QString done = f.form().but_ok->MainButton()->toolTip();
        EXPECT_TRUE(done.contains(language == Russian ? QStringLiteral("Готово") : QStringLiteral("Done")));
        EXPECT_TRUE(done.contains(QKeySequence(QStringLiteral("Ctrl+Return")).toString(QKeySequence::NativeText)));
    }
}

TEST_F(ToolsPanelTest, KeysInThePanelEscapeClosesOthersGoToTheDialog) {
    PanelOnDialog f;
    f.dialog->show();
    f.panel->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(f.panel, testsupport::Scaled(5000)));
    ASSERT_TRUE(Activate(f.panel));
    QSignalSpy close(f.panel, &ToolsPanel::ClickClose);
    // Escape in the panel emits ClickClose once and leaves the panel shown.
    QTest::keyClick(f.panel, Qt::Key_Escape);
    EXPECT_EQ(close.count(), 1);
    EXPECT_TRUE(f.panel->isVisible());

    // Records each key press the dialog receives and returns false, so the event goes on to the
    // dialog as normal.
    struct Recorder : QObject {
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::KeyPress) {
                auto* key = static_cast<QKeyEvent*>(event);
                keys.push_back({key->key(), key->text()});
            }
            return false;
        }
        std::vector<std::pair<int, QString>> keys;
    } recorder;
    f.dialog->installEventFilter(&recorder);
    // Before the key the dialog's focus is on one of its children.
    EXPECT_NE(f.dialog->focusWidget(), f.dialog.get());
    // A plain letter typed in the panel reaches the dialog once, as key A with text "a", but only
    // after the event loop runs, hence WaitFor.
    QTest::keyClick(f.panel, Qt::Key_A, Qt::NoModifier);
    EXPECT_TRUE(testsupport::WaitFor([&] { return !recorder.keys.empty(); }, 2000));
    ASSERT_EQ(recorder.keys.size(), 1u);
    EXPECT_EQ(recorder.keys[0].first, Qt::Key_A);
    EXPECT_EQ(recorder.keys[0].second, QStringLiteral("a"));
    EXPECT_EQ(f.dialog->focusWidget(), f.dialog.get());  // the dialog's own focus, for its next activation
    // Forwarding the letter emits no further ClickClose.
    EXPECT_EQ(close.count(), 1);
}

TEST_F(ToolsPanelTest, LeftDragMovesThePanelRightDragDoesNot) {
    PanelOnDialog f;
    f.panel->move(100, 100);
    f.panel->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(f.panel, testsupport::Scaled(5000)));
    const QPoint start = f.panel->pos();
    // The margin of 12 and two 40-pixel buttons end at x 92, so x 96 falls mid-way in the 8-pixel
    // gap that follows, and y 24 is half the 48-pixel height.
    const QPoint grip(96, 24);  // the gap between redo and the slider
    // The pointer moves on the screen; the panel under it moves along.
    auto at = [&](QEvent::Type type, QPoint global, Qt::MouseButton button, Qt::MouseButtons buttons) {
        QMouseEvent event(type, f.panel->mapFromGlobal(global), global, button, buttons, Qt::NoModifier);
        QApplication::sendEvent(f.panel, &event);
    };
    // Press at the grip, four moves of a quarter of the offset each, then release at the full
    // offset.
    auto drag = [&](Qt::MouseButton button, QPoint by) {
        const QPoint from = f.panel->mapToGlobal(grip);
        at(QEvent::MouseButtonPress, from, button, button);
        for (int step = 1; step <= 4; ++step) at(QEvent::MouseMove, from + by * step / 4, Qt::NoButton, button);
        at(QEvent::MouseButtonRelease, from + by, button, Qt::NoButton);
    };
    // A right-button drag leaves the panel where it was.
    drag(Qt::RightButton, QPoint(50, 30));
    EXPECT_EQ(f.panel->pos(), start);
    // A left-button drag moves it by exactly the offset.
    drag(Qt::LeftButton, QPoint(-400, 2000));  // past the screen's edge: no clamping
    EXPECT_EQ(f.panel->pos(), start + QPoint(-400, 2000));
    // After the release a move alone does nothing.
    at(QEvent::MouseMove, f.panel->mapToGlobal(grip) + QPoint(10, 10), Qt::NoButton, Qt::NoButton);
    // A move with no button held after the release leaves the panel in place.
    EXPECT_EQ(f.panel->pos(), start + QPoint(-400, 2000));
}

TEST_F(ToolsPanelTest, NextChildFocusSkipsDisabledButtonsAndWraps) {
    PanelOnDialog f;
    // Undo enabled and redo disabled; delete is disabled from construction.
    f.panel->OnUndoRedoChanged(1, 0);
    f.panel->show();
    ASSERT_TRUE(Activate(f.panel));
    Child(f.panel, "but_hide")->setFocus();
    f.panel->SetNextChildFocus();  // but_del is disabled
    EXPECT_EQ(QApplication::focusWidget(), Child(f.panel, "but_public"));
    f.panel->SetNextChildFocus();
    EXPECT_EQ(QApplication::focusWidget(), f.form().but_ok->DropDownButton());
    f.panel->SetNextChildFocus();  // wraps; redo is disabled, undo not
    EXPECT_EQ(QApplication::focusWidget(), Child(f.panel, "but_undo"));
    f.panel->SetNextChildFocus();
    // From undo the next stop is the colour button: redo is disabled and the slider is passed over
    // as well.
    EXPECT_EQ(QApplication::focusWidget(), Child(f.panel, "but_demo_pen"));
}

}  // namespace
