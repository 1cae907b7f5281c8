#include "dudaruvovivo/DudaruvovivoDialog.h"
#include "common/Language.h"
#include "common/ScopeGuard.h"
#include "common/Settings.h"
#include "common/SettingsKeys.h"
#include "common/dudaruvovivo/Dudaruvovivo.h"
#include "common/dudaruvovivo/GraphicsViewController.h"
#include "dudaruvovivo/EditController.h"
#include "dudaruvovivo/FigureController.h"
#include "dudaruvovivo/FigureType.h"
#include "dudaruvovivo/OverlayWindows.h"
#include "dudaruvovivo/RectController.h"
#include "dudaruvovivo/ToolButton.h"
#include "dudaruvovivo/ToolControllerText.h"
#include "dudaruvovivo/ToolInstrument.h"
#include "dudaruvovivo/ToolsPanel.h"
#include "dudaruvovivo/ToolsPanelForm.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitFor.h"
#include "tests/support/XTestDisplay.h"

#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QScreen>
#include <QSet>
#include <QSlider>
#include <QTextEdit>

#include <algorithm>
#include <QGraphicsLineItem>
#include <QGraphicsPixmapItem>
#include <QGraphicsTextItem>
#include <QGraphicsView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using dudaruvovivo::DudaruvovivoDialog;
using dudaruvovivo::GraphicsViewController;

namespace {

const QRgb kRoot = qRgb(0x33, 0x66, 0x99);

// The program's translator, installed once for the tests that speak Russian.
void InstallLanguage() {
    static Language* language = [] {
        auto* l = new Language(qApp);
        QCoreApplication::installTranslator(l);
        return l;
    }();
    (void)language;
}

// The program's store, telling which keys were written.
class RecordingSettings : public utils::Settings {
public:
    using utils::Settings::Settings;
    std::vector<QString> written;

protected:
    void DoSetValue(QString key, const QVariant& value) override {
        written.push_back(key);
        utils::Settings::DoSetValue(key, value);
    }
};

// The selection dialog on a private 1920x1080 X server whose root is one known colour, so that
// what the dialog grabs is known. Like the program's, each dialog is the content of a full-screen
// window kept between captures.
class SelectionDialog : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testsupport::QtOnPrivateXvfb().Running());
        ASSERT_EQ(testsupport::RunCommand({"env", "DISPLAY=" + testsupport::QtOnPrivateXvfb().Display(), "xsetroot",
                                           "-solid", "#336699"}),
                  0);
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(home_.ConfigDir()));
        settings_ = std::make_shared<RecordingSettings>(QSettings::UserScope, QStringLiteral("Talvex"),
                                                        QStringLiteral("Talvex_Dudaruvovivo"), nullptr);
    }
    bool Written(const QString& key) const {
        return std::find(settings_->written.begin(), settings_->written.end(), key) != settings_->written.end();
    }

    DudaruvovivoDialog* Make(const QRect& screen = QRect(0, 0, 1920, 1080)) {
        dialog_ = new DudaruvovivoDialog(windows_->Take(screen), settings_, screen, views_);
        return dialog_;
    }
    DudaruvovivoDialog* Open() {
        Make()->show();
        return dialog_;
    }
    void TearDown() override {
        delete dialog_.data();
        windows_.reset();
    }

    // Sends a mouse event straight to the view's viewport, where the dialog listens.
    void Mouse(QEvent::Type type, const QPoint& at, Qt::MouseButton button = Qt::LeftButton) {
        const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
        QMouseEvent event(type, at, dialog_->mapToGlobal(at), button, held, Qt::NoModifier);
        QApplication::sendEvent(dialog_->View()->viewport(), &event);
    }
    // Whether the dialog took the key for itself.
    bool Key(int key) {
        QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(dialog_, &event);
        return event.isAccepted();
    }
    // Drags out a selection and waits for the editor and its panel.
    void Select(const QPoint& from, const QPoint& to) {
        Mouse(QEvent::MouseButtonPress, from);
        Mouse(QEvent::MouseMove, to);
        Mouse(QEvent::MouseButtonRelease, to);
        ASSERT_TRUE(testsupport::WaitFor([&] { return dialog_->GetPhase() == int(DudaruvovivoDialog::kEditing); }));
        ASSERT_NE(dialog_->GetToolsPanel(), nullptr);
        ASSERT_TRUE(dialog_->GetEditController());
    }
    QAction* DoneAction(const char* text) const {
        for (QAction* action : dialog_->GetToolsPanel()->DoneMenu()->actions())
            if (action->text() == QString::fromStdString(Language::Translate(text))) return action;
        ADD_FAILURE() << "no Done menu entry " << text;
        return nullptr;
    }
    QImage ShownImage() const { return dialog_->ScreenImageItem()->pixmap().toImage().convertToFormat(QImage::Format_RGB32); }

    testsupport::TempHome home_;
    std::shared_ptr<RecordingSettings> settings_;
    std::shared_ptr<GraphicsViewController> views_ = std::make_shared<GraphicsViewController>();
    std::unique_ptr<dudaruvovivo::OverlayWindows> windows_ = std::make_unique<dudaruvovivo::OverlayWindows>(60000);
    QPointer<DudaruvovivoDialog> dialog_;
};

}  // namespace

namespace {

// Records what the scene held when the view's viewport was first painted.
class FirstPaintWatch : public QObject {
public:
    explicit FirstPaintWatch(DudaruvovivoDialog* dialog) : dialog_(dialog) {
        dialog->View()->viewport()->installEventFilter(this);
    }
    bool painted = false;
    bool hint_at_first_paint = false;
    bool crosshair_at_first_paint = false;
    bool still_at_first_paint = false;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint && !painted) {
            painted = true;
            const dudaruvovivo::RectController* rects = dialog_->GetRectController();
            hint_at_first_paint = rects && rects->GetHint();
            crosshair_at_first_paint = rects && rects->VerticalCrosshair() && rects->VerticalCrosshair()->isVisible() &&
                                       rects->HorizontalCrosshair() && rects->HorizontalCrosshair()->isVisible();
            still_at_first_paint = !dialog_->ScreenImageItem()->pixmap().isNull();
        }
        return false;
    }

private:
    DudaruvovivoDialog* dialog_;
};

}  // namespace

// The overlay is on the screen as soon as the grab is there: the first paint holds the still and
// the crosshair, and the hint (its text, font and shadow) comes right after it.
TEST_F(SelectionDialog, TheFirstPaintHoldsStillAndCrosshairAndTheHintComesAfterIt) {
    QCursor::setPos(960, 540);
    FirstPaintWatch watch(Make());
    EXPECT_EQ(dialog_->GetRectController()->GetHint(), nullptr);
    dialog_->show();
    ASSERT_TRUE(testsupport::WaitFor([&] { return dialog_->GetRectController()->GetHint() != nullptr; }, 20000));
    ASSERT_TRUE(watch.painted);
    EXPECT_FALSE(watch.hint_at_first_paint);
    EXPECT_TRUE(watch.crosshair_at_first_paint);
    EXPECT_TRUE(watch.still_at_first_paint);
    // The hint then stands where it always did: up and left of the crosshair, shown.
    const auto* hint = dialog_->GetRectController()->GetHint();
    ASSERT_TRUE(hint->Text() && hint->Box());
    EXPECT_TRUE(hint->Text()->isVisible());
    const QRectF box = hint->Box()->mapRectToScene(hint->Box()->boundingRect());
    EXPECT_NEAR(box.right(), 960 - 16, 1.0);
    EXPECT_NEAR(box.bottom(), 540 - 16, 1.0);
    // A press before the hint came would have ended it: it does not come back after one.
    Mouse(QEvent::MouseButtonPress, QPoint(100, 100));
    dialog_->GetRectController()->AddHint();
    EXPECT_FALSE(dialog_->GetRectController()->GetHint()->HasItems());
}

TEST(SelectionDialogGeometry, AClickWithoutDragSelects200By200AroundItWithinTheScreen) {
    const QSize screen(1920, 1080);
    struct Case {
        QRect reported;
        QPoint top_left, bottom_right;
    };
    const Case cases[] = {
        {QRect(500, 400, 0, 0), {400, 300}, {599, 499}},
        {QRect(20, 20, 0, 0), {0, 0}, {119, 119}},
        {QRect(1900, 1070, 0, 0), {1800, 970}, {1919, 1079}},
        // Only the empty direction grows.
        {QRect(500, 400, 0, 50), {400, 400}, {599, 449}},
        {QRect(500, 400, 30, 0), {500, 300}, {529, 499}},
        {QRect(10, 20, 300, 200), {10, 20}, {309, 219}},
    };
    for (const Case& c : cases) {
        const QRect s = DudaruvovivoDialog::AdjustSelection(c.reported, screen);
        EXPECT_EQ(s.topLeft(), c.top_left) << c.reported.x() << "," << c.reported.y();
        EXPECT_EQ(s.bottomRight(), c.bottom_right) << c.reported.x() << "," << c.reported.y();
    }
}

TEST(SelectionDialogGeometry, PanelGoesBelowThenAboveThenAboveTheBottomEdge) {
    const QSize screen(1920, 1080);
    const QSize panel(600, 48);
    struct Case {
        QRect selection;
        QPoint panel_at;
    };
    const Case cases[] = {
        // Bottom row 1011: 1021 + 48 + 10 still fits below.
        {QRect(QPoint(800, 500), QPoint(1199, 1011)), {700, 1021}},
        // Bottom row 1012: no room below, so above the selection.
        {QRect(QPoint(800, 500), QPoint(1199, 1012)), {700, 442}},
        // No room above either: 10 px above the screen's bottom edge.
        {QRect(QPoint(800, 40), QPoint(1199, 1012)), {700, 1022}},
        // The whole screen: centred, 10 px above the bottom.
        {QRect(0, 0, 1920, 1080), {660, 1022}},
        // Kept inside the screen horizontally.
        {QRect(10, 100, 100, 100), {0, 209}},
        {QRect(1850, 100, 60, 100), {1320, 209}},
        // A selection narrower than the panel by an odd number: the half is truncated.
        {QRect(1000, 100, 101, 100), {751, 209}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DudaruvovivoDialog::PanelPosition(c.selection, panel, screen), c.panel_at)
            << c.selection.x() << "," << c.selection.y() << " " << c.selection.width() << "x" << c.selection.height();
    // A panel wider than the screen starts at its left edge.
    EXPECT_EQ(DudaruvovivoDialog::PanelPosition(QRect(0, 0, 100, 100), QSize(800, 48), QSize(640, 480)).x(), 0);
}

TEST(SelectionDialogGeometry, DarkenedStillIsGreyAtHalfBrightness) {
    struct Case {
        QRgb in, out;
    };
    // grey = (11 r + 16 g + 5 b) >> 5, then halved in value.
    const Case cases[] = {
        {qRgb(255, 255, 255), qRgb(127, 127, 127)}, {qRgb(0, 0, 0), qRgb(0, 0, 0)},
        {qRgb(255, 0, 0), qRgb(43, 43, 43)},       {qRgb(0, 255, 0), qRgb(63, 63, 63)},
        {qRgb(0, 0, 255), qRgb(19, 19, 19)},       {qRgb(0x33, 0x66, 0x99), qRgb(46, 46, 46)},
    };
    QImage image(static_cast<int>(std::size(cases)), 1, QImage::Format_ARGB32);
    for (int i = 0; i < image.width(); ++i) image.setPixel(i, 0, cases[i].in);
    image.setDevicePixelRatio(2);
    const QImage dark = DudaruvovivoDialog::MakeDarkenedImage(image);
    ASSERT_EQ(dark.size(), image.size());
    EXPECT_EQ(dark.devicePixelRatio(), 2);
    for (int i = 0; i < image.width(); ++i)
        EXPECT_EQ(dark.pixel(i, 0), cases[i].out) << std::hex << cases[i].in;
}

TEST_F(SelectionDialog, CoversItsScreenWithTheStillKeptOnTop) {
    Open();
    QWidget* window = dialog_->window();
    EXPECT_TRUE(window->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(window->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(window->windowFlags() & Qt::X11BypassWindowManagerHint);
    EXPECT_TRUE(dialog_->testAttribute(Qt::WA_DeleteOnClose));
    EXPECT_EQ(window->geometry(), QRect(0, 0, 1920, 1080));
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(dialog_->GrabbedImage().size(), QSize(1920, 1080));
    EXPECT_EQ(dialog_->GrabbedImage().pixel(700, 500), kRoot);
    EXPECT_EQ(dialog_->View()->sceneRect(), QRectF(0, 0, 1920, 1080));
    EXPECT_EQ(dialog_->geometry(), QRect(0, 0, 1920, 1080));
    // Until the press the still is the screen as it was.
    EXPECT_EQ(ShownImage().pixel(700, 500), kRoot);
    EXPECT_EQ(dialog_->GetPhase(), DudaruvovivoDialog::kSelecting);
}

TEST_F(SelectionDialog, LeftPressDarkensTheStillAndStartsTheSelectionOtherButtonsDoNot) {
    Open();
    QSignalSpy begin(dialog_.data(), &DudaruvovivoDialog::BeginEditing);
    QSignalSpy moved(dialog_.data(), &DudaruvovivoDialog::MouseMoved);

    Mouse(QEvent::MouseButtonPress, QPoint(300, 300), Qt::RightButton);
    EXPECT_EQ(begin.size(), 0);
    EXPECT_EQ(ShownImage().pixel(700, 500), kRoot);
    // A move with any button held still moves the crosshair.
    Mouse(QEvent::MouseMove, QPoint(320, 330), Qt::RightButton);
    EXPECT_EQ(moved.size(), 1);
    EXPECT_EQ(dialog_->GetRectController()->VerticalCrosshair()->line().x1(), 320);

    Mouse(QEvent::MouseButtonPress, QPoint(100, 100));
    EXPECT_EQ(begin.size(), 1);
    EXPECT_EQ(ShownImage().pixel(700, 500), qRgb(46, 46, 46));
    Mouse(QEvent::MouseMove, QPoint(50, 300));
    EXPECT_EQ(moved.size(), 2);
    Mouse(QEvent::MouseButtonRelease, QPoint(50, 300));
    EXPECT_EQ(dialog_->GetRectController()->GetState(), dudaruvovivo::RectController::kFinished);
    // The editing phase begins once the release's handling has returned.
    EXPECT_EQ(dialog_->GetPhase(), DudaruvovivoDialog::kSelecting);
    ASSERT_TRUE(testsupport::WaitFor([&] { return dialog_->GetPhase() == int(DudaruvovivoDialog::kEditing); }));
}

TEST_F(SelectionDialog, ThePressTakesTheDarkenedCopyBegunOnceTheStillWasUp) {
    Open();
    ASSERT_TRUE(testsupport::WaitFor([&] { return dialog_->DarkeningBegun(); }, 20000));
    EXPECT_EQ(ShownImage().pixel(700, 500), kRoot);
    Mouse(QEvent::MouseButtonPress, QPoint(100, 100));
    EXPECT_EQ(ShownImage().pixel(700, 500), qRgb(46, 46, 46));
    EXPECT_EQ(dialog_->DarkenedImage(), DudaruvovivoDialog::MakeDarkenedImage(dialog_->GrabbedImage()));
}

TEST_F(SelectionDialog, ABlockedDialogLeavesTheMouseAlone) {
    Open();
    QSignalSpy begin(dialog_.data(), &DudaruvovivoDialog::BeginEditing);
    EXPECT_TRUE(dialog_->ReactivationTimer()->isActive());
    dialog_->BlockMe();
    EXPECT_EQ(dialog_->View()->cursor().shape(), Qt::ArrowCursor);
    // Nor does it take the keyboard back from the screen where the selection goes on.
    EXPECT_FALSE(dialog_->ReactivationTimer()->isActive());
    Mouse(QEvent::MouseButtonPress, QPoint(100, 100));
    Mouse(QEvent::MouseButtonRelease, QPoint(200, 200));
    EXPECT_EQ(begin.size(), 0);
    EXPECT_EQ(dialog_->GetRectController()->GetState(), dudaruvovivo::RectController::kBeforePress);
    EXPECT_EQ(ShownImage().pixel(700, 500), kRoot);
}

TEST_F(SelectionDialog, TakesTheKeyboardAtOnceWhenTheMouseIsOverIt) {
    QCursor::setPos(700, 500);
    ASSERT_TRUE(testsupport::WaitFor([] { return QCursor::pos() == QPoint(700, 500); }));
    Open();
    // Not through the periodic check: the first one comes when the dialog is up.
    dialog_->ReactivationTimer()->stop();
    EXPECT_TRUE(testsupport::WaitFor([&] { return dialog_->isActiveWindow(); }));
}

TEST_F(SelectionDialog, EscapeClosesReturnDoesNothing) {
    Open();
    QPointer<QGraphicsView> view = dialog_->View();
    // Swallowed, so that nothing around the dialog acts on them either.
    for (int key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space, Qt::Key_A}) EXPECT_TRUE(Key(key)) << key;
    QTest::qWait(50);
    ASSERT_FALSE(dialog_.isNull());
    EXPECT_TRUE(dialog_->isVisible());

    Key(Qt::Key_Escape);
    ASSERT_TRUE(testsupport::WaitFor([&] { return dialog_.isNull(); }));
    // The view outlives its dialog for a moment, out of its hands.
    ASSERT_FALSE(view.isNull());
    EXPECT_EQ(view->parentWidget(), nullptr);
    ASSERT_TRUE(testsupport::WaitFor([&] { return view.isNull(); }));
}

namespace {

// Answers the next modal window that `answer` takes (a save dialog, a message box) once it is up, from
// inside its own event loop; `seen` tells whether one came at all.
class ModalAnswer : public QObject {
public:
    explicit ModalAnswer(std::function<bool(QWidget*)> answer) : answer_(std::move(answer)) {
        timer_.setInterval(20);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal || !modal->isVisible() || answered_.contains(modal)) return;
            // Not ours (another answer waits for it): leave it alone.
            if (!answer_(modal)) return;
            answered_.insert(modal);
            timer_.stop();
            seen = true;
        });
        timer_.start();
    }
    bool seen = false;

private:
    std::function<bool(QWidget*)> answer_;
    QSet<QWidget*> answered_;
    QTimer timer_;
};

// Types the file name into Qt's own save dialog and accepts it; an empty name cancels.
std::unique_ptr<ModalAnswer> AnswerSaveDialog(const QString& file_name, QString* start_path = nullptr) {
    return std::make_unique<ModalAnswer>([file_name, start_path](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        if (!dialog) return false;
        if (start_path) {
            const QStringList selected = dialog->selectedFiles();
            *start_path = selected.isEmpty() ? QString() : selected.first();
        }
        // In the interface's language: "Изображения (*.png *.jpg)" in Russian.
        EXPECT_EQ(dialog->nameFilters(),
                  QStringList{QString::fromStdString(Language::Translate("Images (*.png *.jpg)"))});
        if (file_name.isEmpty()) {
            dialog->reject();
            return true;
        }
        // Typed, as a user would: the dialog's own start-up may still replace a selectFile.
        QTest::qWait(100);
        auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        EXPECT_NE(edit, nullptr);
        if (edit) edit->setText(file_name);
        static_cast<QDialog*>(dialog)->accept();
        return true;
    });
}

}  // namespace

TEST_F(SelectionDialog, EditingStartsWithThePanelTheRectangleToolAndTheStoredPen) {
    struct Case {
        const char* what;
        QVariant stored_colour, stored_width;
        QColor colour;
        int width;
    };
    const Case cases[] = {
        {"nothing stored", QVariant(), QVariant(), QColor("#fc0d1b"), 6},
        {"green and 12", QStringLiteral("#00ff00"), 12, QColor(Qt::green), 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        settings_->written.clear();
        settings_->Remove(SettingsKeys::kDudaruvovivoPenColor);
        settings_->Remove(SettingsKeys::kDudaruvovivoPenWidth);
        if (c.stored_colour.isValid()) settings_->SetValue(SettingsKeys::kDudaruvovivoPenColor, c.stored_colour);
        if (c.stored_width.isValid()) settings_->SetValue(SettingsKeys::kDudaruvovivoPenWidth, c.stored_width);
        settings_->written.clear();
        Open();
        Select(QPoint(400, 300), QPoint(1200, 800));
        // The defaults are used, never written.
        EXPECT_TRUE(settings_->written.empty());

        dudaruvovivo::EditController* editor = dialog_->GetEditController().get();
        auto* panel = dialog_->GetToolsPanel();
        EXPECT_EQ(dialog_->GetRectController(), nullptr);
        EXPECT_EQ(editor->CurrentTool(), dudaruvovivo::FigureType::Rect);
        EXPECT_TRUE(panel->Form()->but_rect->isChecked());
        EXPECT_EQ(editor->CurrentColor(), c.colour);
        EXPECT_EQ(editor->CurrentWidth(), c.width);
        EXPECT_EQ(panel->Form()->sl_width->value(), c.width);
        EXPECT_FALSE(panel->Form()->but_undo->isEnabled());
        EXPECT_EQ(settings_->Contains(SettingsKeys::kDudaruvovivoPenColor), c.stored_colour.isValid());
        EXPECT_EQ(settings_->Contains(SettingsKeys::kDudaruvovivoPenWidth), c.stored_width.isValid());
        // The panel sits centred 10 px under the selection, and re-activation has stopped.
        EXPECT_TRUE(panel->isVisible());
        EXPECT_EQ(panel->pos(), DudaruvovivoDialog::PanelPosition(QRect(QPoint(400, 300), QPoint(1199, 799)),
                                                                  panel->size(), QSize(1920, 1080)));
        EXPECT_EQ(panel->pos().y(), 809);
        EXPECT_TRUE(dialog_->ReactivationTimer()->signalsBlocked());
        delete dialog_.data();
    }
}

TEST_F(SelectionDialog, EverySliderStepIsStoredAtOnceTheReleaseAddsNothing) {
    Open();
    Select(QPoint(400, 300), QPoint(1200, 800));
    QSlider* slider = dialog_->GetToolsPanel()->Form()->sl_width;
    slider->setSliderDown(true);
    for (int width : {9, 10, 11}) {
        slider->setSliderPosition(width);
        // Synced: a second store on the same file reads it.
        utils::Settings reader(QSettings::UserScope, QStringLiteral("Talvex"), QStringLiteral("Talvex_Dudaruvovivo"));
        EXPECT_EQ(reader.Value(SettingsKeys::kDudaruvovivoPenWidth).toInt(), width);
        EXPECT_EQ(dialog_->GetEditController()->CurrentWidth(), width);
    }
    settings_->Remove(SettingsKeys::kDudaruvovivoPenWidth);
    slider->setSliderDown(false);
    EXPECT_FALSE(settings_->Contains(SettingsKeys::kDudaruvovivoPenWidth));
}

TEST_F(SelectionDialog, DoneShareAndCopyHandTheAnnotatedSelectionOnAndEnd) {
    struct Case {
        const char* what;
        std::function<void(dudaruvovivo::ToolsPanel*)> choose;
        bool copy;
        utils::DudaruvovivoTask task;
    };
    const Case cases[] = {
        {"Done", [](dudaruvovivo::ToolsPanel* p) { p->OnButFinishClicked(); }, false, utils::CopyLink},
        {"share", [](dudaruvovivo::ToolsPanel* p) { p->ShareMenu()->actions().at(1)->trigger(); }, false,
         utils::ShareTelegram},
        {"Copy image", [this](dudaruvovivo::ToolsPanel*) { DoneAction("Copy image")->trigger(); }, true,
         utils::CopyLink},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Open();
        Select(QPoint(400, 300), QPoint(1200, 800));
        // A red rectangle from (500, 400) to (700, 600), 2 px thick.
        settings_->SetValue(SettingsKeys::kDudaruvovivoPenWidth, 2);
        dialog_->GetEditController()->SetColor(Qt::red);
        dialog_->GetEditController()->SetWidth(2);
        Mouse(QEvent::MouseButtonPress, QPoint(500, 400));
        Mouse(QEvent::MouseMove, QPoint(600, 500));
        Mouse(QEvent::MouseMove, QPoint(700, 600));
        Mouse(QEvent::MouseButtonRelease, QPoint(700, 600));

        QSignalSpy ready(dialog_.data(), &DudaruvovivoDialog::ScreenshotReady);
        QSignalSpy copied(dialog_.data(), &DudaruvovivoDialog::CopyToClipboard);
        c.choose(dialog_->GetToolsPanel());
        QSignalSpy& spy = c.copy ? copied : ready;
        ASSERT_EQ(spy.size(), 1);
        EXPECT_EQ((c.copy ? ready : copied).size(), 0);
        if (!c.copy) {
            EXPECT_EQ(spy.at(0).at(1).value<utils::DudaruvovivoTask>(), c.task);
        }
        const QImage image = spy.at(0).at(0).value<QPixmap>().toImage();
        ASSERT_EQ(image.size(), QSize(800, 500));
        // Away from the figure: the screen itself, bright; on its edge: the pen; no handles anywhere.
        EXPECT_EQ(image.pixel(50, 50), kRoot);
        EXPECT_EQ(image.pixel(200, 200), kRoot);
        EXPECT_EQ(image.pixel(799, 499), kRoot);
        EXPECT_EQ(image.pixel(0, 0), kRoot);
        EXPECT_EQ(image.pixel(200, 100), qRgb(255, 0, 0));
        EXPECT_EQ(image.pixel(100, 200), qRgb(255, 0, 0));
        delete dialog_.data();
    }
}

namespace {

// Keys pressed on the X server, as a user presses them: they reach the window with the input focus.
void PressKeys(const std::vector<std::string>& keys) {
    std::vector<std::string> command = {"env", "DISPLAY=" + testsupport::QtOnPrivateXvfb().Display(), "xdotool", "key",
                                        "--delay", "20"};
    command.insert(command.end(), keys.begin(), keys.end());
    EXPECT_EQ(testsupport::RunCommand(command), 0);
}

void TypeText(const std::string& text) {
    EXPECT_EQ(testsupport::RunCommand({"env", "DISPLAY=" + testsupport::QtOnPrivateXvfb().Display(), "xdotool", "type",
                                       "--delay", "20", text}),
              0);
}

// The in-place editor of the text figure being typed, if there is one.
QTextEdit* OpenTextEditor(dudaruvovivo::EditController* editor) {
    for (const auto& figure : editor->Figures()) {
        auto text = std::dynamic_pointer_cast<dudaruvovivo::ToolControllerText>(figure->GetToolController());
        if (text && text->GetEditor() && text->GetEditor()->isVisible()) return text->GetEditor();
    }
    return nullptr;
}

// The slider dragged by its handle through the positions and let go.
void SlideThrough(QSlider* slider, const std::vector<int>& positions) {
    slider->setSliderDown(true);
    for (int position : positions) slider->setSliderPosition(position);
    slider->setSliderDown(false);
}

}  // namespace

TEST_F(SelectionDialog, FinishingWhileTextIsTypedPutsTheTextInThePicture) {
    const QString folder = QString::fromStdString(home_.Root()) + "/shots";
    ASSERT_TRUE(QDir().mkpath(folder));
    enum Delivery { kUpload, kClipboard, kFile };
    struct Case {
        const char* what;
        const char* key;
        Delivery delivery;
    };
    const Case cases[] = {
        {"Done", "ctrl+Return", kUpload},
        {"share", "ctrl+t", kUpload},
        {"Copy image", "ctrl+shift+c", kClipboard},
        {"Save as", "ctrl+s", kFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Open();
        Select(QPoint(400, 300), QPoint(1200, 800));
        ASSERT_TRUE(testsupport::WaitFor([&] { return dialog_->isActiveWindow(); }));
        dialog_->GetToolsPanel()->Form()->but_text->click();
        Mouse(QEvent::MouseButtonPress, QPoint(500, 400));
        Mouse(QEvent::MouseButtonRelease, QPoint(500, 400));
        QTextEdit* typing = OpenTextEditor(dialog_->GetEditController().get());
        ASSERT_NE(typing, nullptr);
        ASSERT_TRUE(testsupport::WaitFor([&] { return typing->hasFocus(); }));
        TypeText("Hello");
        ASSERT_TRUE(testsupport::WaitFor([&] { return typing->toPlainText() == QStringLiteral("Hello"); }));

        QSignalSpy ready(dialog_.data(), &DudaruvovivoDialog::ScreenshotReady);
        QSignalSpy copied(dialog_.data(), &DudaruvovivoDialog::CopyToClipboard);
        const QString file = folder + "/typed-" + QString::number(&c - cases) + ".png";
        std::unique_ptr<ModalAnswer> answer;
        if (c.delivery == kFile) answer = AnswerSaveDialog(file);
        PressKeys({c.key});
        QImage picture;
        ASSERT_TRUE(testsupport::WaitFor([&] {
            if (c.delivery == kUpload && !ready.isEmpty()) picture = ready.at(0).at(0).value<QPixmap>().toImage();
            if (c.delivery == kClipboard && !copied.isEmpty()) picture = copied.at(0).at(0).value<QPixmap>().toImage();
            if (c.delivery == kFile && QFileInfo::exists(file)) picture.load(file);
            return !picture.isNull();
        }));
        // The text sits right of and below the click, (100, 100) in the picture, in the pen's colour
        // on the screen's one colour.
        picture = picture.convertToFormat(QImage::Format_RGB32);
        int pen = 0;
        for (int y = 100; y < 140; ++y)
            for (int x = 100; x < 180; ++x) pen += picture.pixel(x, y) == qRgb(0xfc, 0x0d, 0x1b) ? 1 : 0;
        EXPECT_GT(pen, 20);
        delete dialog_.data();
    }
}

TEST_F(SelectionDialog, TheSliderShowsAndSetsTheWidthOfTheSelectedFigureOrOfTheNextOne) {
    Open();
    Select(QPoint(400, 300), QPoint(1200, 800));
    auto* panel = dialog_->GetToolsPanel();
    QSlider* slider = panel->Form()->sl_width;
    dudaruvovivo::EditController* editor = dialog_->GetEditController().get();
    auto drag = [&](QPoint from, QPoint to) {
        Mouse(QEvent::MouseButtonPress, from);
        Mouse(QEvent::MouseMove, (from + to) / 2);
        Mouse(QEvent::MouseMove, to);
        Mouse(QEvent::MouseButtonRelease, to);
        return editor->Figures().back();
    };
    auto click = [&](QPoint at) {
        Mouse(QEvent::MouseButtonPress, at);
        Mouse(QEvent::MouseButtonRelease, at);
    };
    ASSERT_EQ(slider->value(), 6);
    // A blur, selected once drawn, shows its own width.
    panel->Form()->but_hide->click();
    EXPECT_EQ(slider->value(), 15) << "the next blur";
    auto blur = drag(QPoint(900, 400), QPoint(1000, 500));
    EXPECT_EQ(slider->value(), 15);
    // Back to rectangles: the slider shows the width the next one is drawn with.
    panel->Form()->but_rect->click();
    EXPECT_EQ(slider->value(), 6);
    auto rect = drag(QPoint(500, 400), QPoint(700, 600));
    EXPECT_EQ(rect->GetDescription()->width, 6);
    EXPECT_EQ(slider->value(), 6);

    // The editor's width becomes 7 with nothing selected; the rectangle (6) selected again shows 6.
    click(QPoint(800, 700));
    QTest::keyClick(slider, Qt::Key_Right);
    EXPECT_EQ(editor->CurrentWidth(), 7);
    click(QPoint(500, 500));
    ASSERT_TRUE(rect->IsSelected());
    EXPECT_EQ(slider->value(), 6);
    // One step up lands on the editor's own 7: the figure takes it.
    QTest::keyClick(slider, Qt::Key_Right);
    EXPECT_EQ(slider->value(), 7);
    EXPECT_EQ(rect->GetDescription()->width, 7);
    EXPECT_EQ(blur->GetDescription()->width, 15);
}

TEST_F(SelectionDialog, UndoingAWidthDragGivesTheWidthTheFigureHadWhenThatDragBegan) {
    Open();
    Select(QPoint(400, 300), QPoint(1200, 800));
    auto* panel = dialog_->GetToolsPanel();
    QSlider* slider = panel->Form()->sl_width;
    dudaruvovivo::EditController* editor = dialog_->GetEditController().get();
    Mouse(QEvent::MouseButtonPress, QPoint(500, 400));
    Mouse(QEvent::MouseMove, QPoint(700, 600));
    Mouse(QEvent::MouseButtonRelease, QPoint(700, 600));
    auto rect = editor->Figures().back();
    ASSERT_TRUE(rect->IsSelected());
    const int width = rect->GetDescription()->width;
    ASSERT_EQ(width, 6);

    SlideThrough(slider, {8, 10, 12});
    EXPECT_EQ(rect->GetDescription()->width, 12);
    // A drag that ends where it began changes nothing and records nothing.
    const size_t recorded = editor->History().Size();
    SlideThrough(slider, {13, 15, 14, 12});
    EXPECT_EQ(editor->History().Size(), recorded);
    panel->Form()->but_undo->click();
    EXPECT_EQ(rect->GetDescription()->width, 6);

    // Selected again, slid from its 6 to 9, and undone: back to 6.
    Mouse(QEvent::MouseButtonPress, QPoint(500, 500));
    Mouse(QEvent::MouseButtonRelease, QPoint(500, 500));
    ASSERT_TRUE(rect->IsSelected());
    ASSERT_EQ(slider->value(), 6);
    SlideThrough(slider, {7, 8, 9});
    EXPECT_EQ(rect->GetDescription()->width, 9);
    ASSERT_EQ(editor->History().Size(), recorded);
    panel->Form()->but_undo->click();
    EXPECT_EQ(rect->GetDescription()->width, 6);
}

TEST_F(SelectionDialog, AfterADeleteNothingIsSelectedAndDeleteIsOff) {
    Open();
    Select(QPoint(400, 300), QPoint(1200, 800));
    QAbstractButton* del = dialog_->GetToolsPanel()->Form()->but_del;
    dudaruvovivo::EditController* editor = dialog_->GetEditController().get();
    auto draw = [&](QPoint from, QPoint to) {
        Mouse(QEvent::MouseButtonPress, from);
        Mouse(QEvent::MouseMove, to);
        Mouse(QEvent::MouseButtonRelease, to);
        return editor->Figures().back();
    };
    auto first = draw(QPoint(500, 400), QPoint(600, 500));
    auto second = draw(QPoint(800, 400), QPoint(900, 500));
    // Both picked in turn, the second last.
    for (QPoint edge : {QPoint(500, 450), QPoint(800, 450)}) {
        Mouse(QEvent::MouseButtonPress, edge);
        Mouse(QEvent::MouseButtonRelease, edge);
    }
    ASSERT_TRUE(second->IsSelected());
    ASSERT_TRUE(del->isEnabled());
    del->click();
    ASSERT_EQ(editor->Figures().size(), 1u);
    EXPECT_FALSE(first->IsSelected());
    EXPECT_FALSE(del->isEnabled());
    del->click();
    EXPECT_EQ(editor->Figures().size(), 1u) << "a second Delete takes nothing";
}

TEST_F(SelectionDialog, ThePanelFollowsTheSelectionResizedByItsHandles) {
    Open();
    Select(QPoint(400, 300), QPoint(1200, 800));
    auto* panel = dialog_->GetToolsPanel();
    dudaruvovivo::EditController* editor = dialog_->GetEditController().get();
    auto drag = [&](QPoint from, QPoint to) {
        Mouse(QEvent::MouseButtonPress, from);
        for (int step = 1; step <= 4; ++step) Mouse(QEvent::MouseMove, from + (to - from) * step / 4);
        Mouse(QEvent::MouseButtonRelease, to);
    };
    struct Case {
        const char* what;
        QPoint handle, to;
        QRect selection;
    };
    const Case cases[] = {
        {"bottom edge down: the panel stays below", {800, 800}, {800, 950}, QRect(400, 300, 800, 650)},
        {"no room below: above", {800, 950}, {800, 1060}, QRect(400, 300, 800, 760)},
        {"right edge in: centred again", {1200, 680}, {900, 680}, QRect(400, 300, 500, 760)},
        {"top edge down: just above it", {650, 300}, {650, 700}, QRect(400, 700, 500, 360)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        drag(c.handle, c.to);
        ASSERT_EQ(editor->Selection()->GetRect().normalized().toRect(), c.selection);
        EXPECT_EQ(panel->pos(), dialog_->mapToGlobal(DudaruvovivoDialog::PanelPosition(c.selection, panel->size(),
                                                                                       dialog_->size())));
    }
}

TEST_F(SelectionDialog, TabFromTheCanvasEntersThePanelWhoseKeysWork) {
    Open();
    Select(QPoint(400, 300), QPoint(1200, 800));
    auto* panel = dialog_->GetToolsPanel();
    const auto& form = *panel->Form();
    ASSERT_TRUE(testsupport::WaitFor([&] { return dialog_->isActiveWindow(); }));

    // Undo and redo are off: the slider is the first stop of the panel's order.
    PressKeys({"Tab"});
    ASSERT_TRUE(testsupport::WaitFor([&] { return QApplication::focusWidget() == form.sl_width; }));
    EXPECT_TRUE(panel->isActiveWindow());
    PressKeys({"Right"});
    EXPECT_TRUE(testsupport::WaitFor([&] { return dialog_->GetEditController()->CurrentWidth() == 7; }));
    const QImage pen_unfocused = form.but_demo_pen->grab().toImage();
    PressKeys({"Tab"});
    ASSERT_TRUE(testsupport::WaitFor([&] { return QApplication::focusWidget() == form.but_demo_pen; }));
    EXPECT_NE(form.but_demo_pen->grab().toImage(), pen_unfocused) << "the focus frame is drawn";
    PressKeys({"Tab"});
    ASSERT_TRUE(testsupport::WaitFor([&] { return QApplication::focusWidget() == form.but_draw_pencil; }));
    PressKeys({"space"});
    EXPECT_TRUE(testsupport::WaitFor([&] { return dialog_->GetEditController()->CurrentTool() == 4; }));
    // Combinations stay in the panel: Shift+Tab goes back one stop.
    PressKeys({"shift+Tab"});
    EXPECT_TRUE(testsupport::WaitFor([&] { return QApplication::focusWidget() == form.but_demo_pen; }));

    // Any other key takes the keyboard back to the canvas; backwards the last stop comes first.
    PressKeys({"a"});
    ASSERT_TRUE(testsupport::WaitFor([&] { return dialog_->isActiveWindow(); }));
    PressKeys({"shift+Tab"});
    ASSERT_TRUE(testsupport::WaitFor([&] { return panel->isActiveWindow(); }));
    EXPECT_EQ(QApplication::focusWidget(), form.but_ok->DropDownButton());
    // Escape in the panel ends the capture.
    PressKeys({"Escape"});
    EXPECT_TRUE(testsupport::WaitFor([&] { return dialog_.isNull(); }));
}

// For a person to look at, in both languages: the panel entered by Tab with its focus frame, and a
// blur dragged across the selection's edge, cut there and under the handle.
TEST_F(SelectionDialog, ThePanelsFocusFrameAndACutBlurLookRight) {
    InstallLanguage();
    const QString out = QStringLiteral(TALVEX_BINARY_DIR "/look");
    QDir().mkpath(out);
    // Stripes under the blur, so that it shows; the one right of the selection's edge must stay dark.
    const std::string display = testsupport::QtOnPrivateXvfb().Display();
    testsupport::XColourWindow light(display, QRect(1180, 430, 60, 200), Qt::white);
    testsupport::XColourWindow stripe(display, QRect(1280, 430, 40, 200), Qt::yellow);
    ASSERT_TRUE(light.WaitShown(false));
    ASSERT_TRUE(stripe.WaitShown(false));
    for (int lang : {English, Russian}) {
        SCOPED_TRACE(lang);
        Language::SetLanguage(lang);
        Open();
        Select(QPoint(600, 300), QPoint(1300, 750));
        ASSERT_TRUE(testsupport::WaitFor([&] { return dialog_->isActiveWindow(); }));
        auto* panel = dialog_->GetToolsPanel();
        panel->Form()->but_hide->click();
        Mouse(QEvent::MouseButtonPress, QPoint(1150, 450));
        Mouse(QEvent::MouseMove, QPoint(1250, 550));
        Mouse(QEvent::MouseMove, QPoint(1400, 600));
        Mouse(QEvent::MouseButtonRelease, QPoint(1400, 600));
        panel->Form()->sl_width->setValue(30);
        // Undo is on after the blur: the first stop; redo is off and skipped.
        PressKeys({"Tab"});
        ASSERT_TRUE(testsupport::WaitFor([&] { return QApplication::focusWidget() == panel->Form()->but_undo; }));
        PressKeys({"Tab", "Tab"});
        ASSERT_TRUE(testsupport::WaitFor([&] { return QApplication::focusWidget() == panel->Form()->but_demo_pen; }));
        QTest::qWait(100);
        const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0);
        shot.save(out + "/editor-panel-focus-cut-blur" + (lang == Russian ? "-ru" : "-en") + ".png");
        // Right of the selection, where the blur was dragged, the darkened still shows unchanged.
        EXPECT_EQ(shot.toImage().pixel(1350, 500), qRgb(46, 46, 46));
        EXPECT_EQ(shot.toImage().pixel(1310, 500), dialog_->DarkenedImage().pixel(1310, 500));
        delete dialog_.data();
    }
    Language::SetLanguage(English);
}

TEST_F(SelectionDialog, SaveAsWritesTheImageAndRemembersANewFolder) {
    const QString folder = QString::fromStdString(home_.Root()) + "/shots";
    ASSERT_TRUE(QDir().mkpath(folder));
    struct Case {
        const char* typed;
        const char* written;
        const char* format;
    };
    const Case cases[] = {
        {"plain", "plain.png", "PNG"},
        {"photo.jpg", "photo.jpg", "JPG"},
        {"again.png", "again.png", "PNG"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        const bool folder_stored_before = settings_->Contains(SettingsKeys::kDudaruvovivoFolderForSaveAs);
        Open();
        Select(QPoint(400, 300), QPoint(1200, 800));
        QString start_path;
        auto answer = AnswerSaveDialog(folder + "/" + c.typed, &start_path);
        ModalAnswer no_failure([](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            if (box) box->accept();
            return box != nullptr;
        });
        DoneAction("Save as...")->trigger();
        EXPECT_TRUE(answer->seen);
        EXPECT_FALSE(no_failure.seen);
        const QString written = folder + "/" + c.written;
        QImage saved;
        ASSERT_TRUE(saved.load(written, c.format));
        EXPECT_EQ(saved.size(), QSize(800, 500));
        EXPECT_EQ(utils::GetDudaruvovivoFolderForSaveAs(settings_), folder);
        if (folder_stored_before) {
            EXPECT_EQ(QFileInfo(start_path).absolutePath(), folder);
        }
        EXPECT_TRUE(QFileInfo(start_path).fileName().startsWith("img-"));
        EXPECT_TRUE(start_path.endsWith(".png"));
        ASSERT_TRUE(testsupport::WaitFor([&] { return dialog_.isNull(); }));
    }
    // Saving into the remembered folder writes nothing into the store.
    settings_->SetValue(SettingsKeys::kDudaruvovivoFolderForSaveAs, folder);
    Open();
    Select(QPoint(400, 300), QPoint(1200, 800));
    settings_->written.clear();
    auto answer = AnswerSaveDialog(folder + "/same.png");
    DoneAction("Save as...")->trigger();
    EXPECT_TRUE(QFileInfo::exists(folder + "/same.png"));
    EXPECT_EQ(utils::GetDudaruvovivoFolderForSaveAs(settings_), folder);
    EXPECT_TRUE(settings_->written.empty());
}

TEST_F(SelectionDialog, ACancelledOrFailedSaveKeepsTheEditorOpenOnEveryDesktop) {
    const QString folder = QString::fromStdString(home_.Root()) + "/shots";
    ASSERT_TRUE(QDir().mkpath(folder));
    struct Case {
        const char* desktop;
        const char* typed;  // empty: cancel
        bool failure_shown;
        int language;
    };
    const Case cases[] = {
        {"openbox", "", false, English},
        {"GNOME", "", false, English},
        {"KDE", "", false, English},
        {"MATE", "", false, English},
        // No format is known by this suffix: the save fails.
        {"openbox", "shot.unknown", true, English},
        {"GNOME", "shot.unknown", true, Russian},
    };
    InstallLanguage();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.desktop) + " " + c.typed);
        qputenv("XDG_CURRENT_DESKTOP", c.desktop);
        Language::SetLanguage(c.language);
        Open();
        Select(QPoint(400, 300), QPoint(1200, 800));
        Mouse(QEvent::MouseButtonPress, QPoint(500, 400));
        Mouse(QEvent::MouseMove, QPoint(700, 600));
        Mouse(QEvent::MouseButtonRelease, QPoint(700, 600));
        const size_t figures = dialog_->GetEditController()->Figures().size();
        ASSERT_EQ(figures, 1u);
        QSignalSpy failed(dialog_.data(), &DudaruvovivoDialog::FailedSaveToFile);
        testsupport::LogCapture log;

        QString message;
        std::unique_ptr<ModalAnswer> message_answer;
        auto answer = AnswerSaveDialog(*c.typed ? folder + "/" + c.typed : QString());
        if (c.failure_shown) {
            // The message box comes after the save dialog has gone.
            message_answer = std::make_unique<ModalAnswer>([&message](QWidget* modal) {
                auto* box = qobject_cast<QMessageBox*>(modal);
                if (!box) return false;
                message = box->text();
                box->accept();
                return true;
            });
        }
        DoneAction("Save as...")->trigger();
        EXPECT_TRUE(answer->seen);
        QTest::qWait(50);
        ASSERT_FALSE(dialog_.isNull());
        EXPECT_TRUE(dialog_->isVisible());
        EXPECT_TRUE(dialog_->GetToolsPanel()->isVisible());
        EXPECT_TRUE(dialog_->window()->windowFlags() & Qt::WindowStaysOnTopHint);
        EXPECT_TRUE(dialog_->GetToolsPanel()->windowFlags() & Qt::WindowStaysOnTopHint);
        EXPECT_EQ(dialog_->GetEditController()->Figures().size(), figures);
        EXPECT_EQ(failed.size(), c.failure_shown ? 1 : 0);
        if (c.failure_shown) {
            EXPECT_EQ(message, QString::fromStdString(Language::Translate("Failed to save a screenshot")));
            EXPECT_EQ(message, c.language == Russian ? QString::fromUtf8("Не удалось сохранить скриншот")
                                                     : QStringLiteral("Failed to save a screenshot"));
            EXPECT_FALSE(QFileInfo::exists(folder + "/" + c.typed));
            // The user's own failed save is a warning: an error line would send a problem report.
            EXPECT_TRUE(log.Contains("[WARNING]"));
            EXPECT_TRUE(log.Contains("Failed to save a screenshot to a file."));
            EXPECT_FALSE(log.Contains("[ERROR]")) << log.Text();
        }
        EXPECT_FALSE(settings_->Contains(SettingsKeys::kDudaruvovivoFolderForSaveAs));
        delete dialog_.data();
    }
    Language::SetLanguage(English);
    qunsetenv("XDG_CURRENT_DESKTOP");
}

namespace {

// The window that has the keyboard on the test's X server (0 when none or PointerRoot).
unsigned long KeyboardWindow() {
    std::string out;
    if (testsupport::RunCommand({"env", "DISPLAY=" + testsupport::QtOnPrivateXvfb().Display(), "xdotool",
                                 "getwindowfocus"},
                                &out) != 0)
        return 0;
    return std::strtoul(out.c_str(), nullptr, 10);
}

// How many pixels of the rectangle differ between a grab of the whole screen and the screen now.
int ChangedPixels(const QImage& before, const QRect& rect) {
    const QRect r = rect.intersected(before.rect());
    const QImage now = QGuiApplication::primaryScreen()
                           ->grabWindow(0, r.x(), r.y(), r.width(), r.height())
                           .toImage()
                           .convertToFormat(QImage::Format_RGB32);
    int changed = 0;
    for (int y = 0; y < r.height() && y < now.height(); ++y) {
        const auto* a = reinterpret_cast<const QRgb*>(before.constScanLine(r.y() + y)) + r.x();
        const auto* b = reinterpret_cast<const QRgb*>(now.constScanLine(y));
        for (int x = 0; x < r.width() && x < now.width(); ++x) changed += (a[x] & 0xffffff) != (b[x] & 0xffffff);
    }
    return changed;
}

QImage ScreenNow() { return QGuiApplication::primaryScreen()->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32); }

}  // namespace

// The area captures of a series share one kept window per screen. Each shows its own still, never
// the last one's, above what came up since the last capture; it takes the keyboard as soon as it
// is up (the periodic check stopped), and ends with a real Escape. The window hides with its
// content, also when that is deleted, and is dropped a while after the last capture.
TEST_F(SelectionDialog, TheCapturesOfASeriesShareAKeptWindowEachShowingItsOwnStill) {
    const std::string display = testsupport::QtOnPrivateXvfb().Display();
    QCursor::setPos(700, 500);
    ASSERT_TRUE(testsupport::WaitFor([] { return QCursor::pos() == QPoint(700, 500); }));
    const struct {
        const char* root;
        QRgb colour;
    } series[] = {{"#336699", kRoot}, {"#993366", qRgb(0x99, 0x33, 0x66)}, {"#669933", qRgb(0x66, 0x99, 0x33)}};
    // Away from the crosshair and its hint; `covered` lies under windows that come up between.
    const QPoint open(300, 900), covered(1500, 900);
    QPointer<QWidget> window;
    unsigned long native = 0;
    std::vector<std::unique_ptr<testsupport::XColourWindow>> others;
    for (const auto& capture : series) {
        SCOPED_TRACE(capture.root);
        ASSERT_EQ(testsupport::RunCommand({"env", "DISPLAY=" + display, "xsetroot", "-solid", capture.root}), 0);
        if (window) {
            // Kept, the window is taken again once its last capture's focus has settled.
            ASSERT_TRUE(testsupport::WaitFor([&] { return windows_->Reusable(QRect(0, 0, 1920, 1080)); }));
            // Another program's window comes up where the kept one lies unmapped.
            others.push_back(std::make_unique<testsupport::XColourWindow>(
                display, QRect(1400 - 50 * int(others.size()), 800, 300, 200), QColor(Qt::darkGreen)));
            ASSERT_TRUE(others.back()->WaitShown(false));
        }
        Open();
        dialog_->ReactivationTimer()->stop();
        if (!window) {
            window = dialog_->window();
            native = window->winId();
        }
        ASSERT_NE(dialog_->window(), dialog_.data());
        EXPECT_EQ(dialog_->window(), window.data());
        EXPECT_EQ(window->winId(), native);
        EXPECT_EQ(windows_->Count(), 1);
        EXPECT_EQ(dialog_->geometry(), QRect(0, 0, 1920, 1080));
        ASSERT_TRUE(testsupport::WaitFor([&] { return dialog_->DarkeningBegun(); }, 20000));
        EXPECT_EQ(dialog_->GrabbedImage().pixel(open), capture.colour);
        // The last capture's still was darkened by its press: once this one is up, the screen shows
        // this still, undarkened.
        EXPECT_EQ(ScreenNow().pixel(open), capture.colour);
        EXPECT_TRUE(testsupport::WaitFor([&] { return dialog_->isActiveWindow(); }));
        EXPECT_TRUE(testsupport::WaitFor([&] { return KeyboardWindow() == native; }));
        Mouse(QEvent::MouseButtonPress, QPoint(100, 100));
        const QImage darkened = DudaruvovivoDialog::MakeDarkenedImage(dialog_->GrabbedImage());
        EXPECT_EQ(ShownImage().pixel(open), darkened.pixel(open));
        // The darkened still shows everywhere: the window is above the other program's.
        EXPECT_TRUE(testsupport::WaitFor([&] {
            const QImage now = ScreenNow();
            return now.pixel(open) == darkened.pixel(open) && now.pixel(covered) == darkened.pixel(covered);
        }));
        ASSERT_EQ(testsupport::RunCommand({"env", "DISPLAY=" + display, "xdotool", "key", "Escape"}), 0);
        ASSERT_TRUE(testsupport::WaitFor([&] { return dialog_.isNull(); }));
        EXPECT_FALSE(window->isVisible());
    }
    others.clear();
    ASSERT_EQ(testsupport::RunCommand({"env", "DISPLAY=" + display, "xsetroot", "-solid", "#336699"}), 0);

    // A capture right after the last one gets a new window: the kept one's focus has not settled.
    if (!windows_->Reusable(QRect(0, 0, 1920, 1080))) {
        Open();
        EXPECT_NE(dialog_->window(), window.data());
        EXPECT_EQ(windows_->Count(), 2);
        delete dialog_.data();
    }

    // A dialog deleted while shown takes its window off the screen too.
    ASSERT_TRUE(testsupport::WaitFor([&] { return windows_->Reusable(QRect(0, 0, 1920, 1080)); }));
    Open();
    EXPECT_EQ(dialog_->window(), window.data());
    delete dialog_.data();
    EXPECT_FALSE(window->isVisible());

    // Two screens get a window each. Shown again, each comes up above what was raised meanwhile,
    // also the one without the mouse, which asks for no keyboard.
    const QRect left_screen(0, 0, 960, 1080), right_screen(960, 0, 960, 1080);
    windows_ = std::make_unique<dudaruvovivo::OverlayWindows>(60000);
    EXPECT_TRUE(window.isNull());
    QPointer<QWidget> right_window;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        if (round == 1) {
            ASSERT_TRUE(testsupport::WaitFor([&] { return windows_->Reusable(right_screen); }));
            others.push_back(std::make_unique<testsupport::XColourWindow>(display, QRect(1400, 800, 300, 200),
                                                                          QColor(Qt::darkGreen)));
            ASSERT_TRUE(others.back()->WaitShown(false));
        }
        QPointer<DudaruvovivoDialog> left = Make(left_screen);
        QPointer<DudaruvovivoDialog> right = Make(right_screen);
        left->show();
        right->show();
        EXPECT_NE(left->window(), right->window());
        EXPECT_EQ(left->window()->geometry(), left_screen);
        EXPECT_EQ(right->window()->geometry(), right_screen);
        if (round == 0) right_window = right->window();
        EXPECT_EQ(right->window(), right_window.data());
        EXPECT_EQ(windows_->Count(), 2);
        dialog_ = right;
        ASSERT_TRUE(testsupport::WaitFor([&] { return right->DarkeningBegun(); }, 20000));
        Mouse(QEvent::MouseButtonPress, QPoint(100, 100));
        const QImage darkened = DudaruvovivoDialog::MakeDarkenedImage(right->GrabbedImage());
        EXPECT_TRUE(testsupport::WaitFor([&] {
            return ScreenNow().pixel(covered) == darkened.pixel(covered - right_screen.topLeft());
        }));
        left->close();
        right->close();
        ASSERT_TRUE(testsupport::WaitFor([&] { return left.isNull() && right.isNull(); }));
    }
    others.clear();

    // Each window goes after the keeping time.
    windows_ = std::make_unique<dudaruvovivo::OverlayWindows>(200);
    QPointer<DudaruvovivoDialog> left = Make(left_screen);
    QPointer<DudaruvovivoDialog> right = Make(right_screen);
    left->show();
    right->show();
    QPointer<QWidget> left_window = left->window();
    right_window = right->window();
    EXPECT_EQ(windows_->Count(), 2);
    left->close();
    right->close();
    ASSERT_TRUE(testsupport::WaitFor([&] { return left_window.isNull() && right_window.isNull(); }));
    EXPECT_TRUE(left.isNull() && right.isNull());
    EXPECT_EQ(windows_->Count(), 0);

    // The program ends with a capture open: the capture goes with its window.
    QSignalSpy ended(Open(), &QObject::destroyed);
    windows_.reset();
    EXPECT_TRUE(dialog_.isNull());
    EXPECT_EQ(ended.count(), 1);
}

// One test per desktop, so that each stays well inside the per-test limit on a loaded machine.
class SelectionDialogOnDesktop : public SelectionDialog, public ::testing::WithParamInterface<int> {};

TEST_P(SelectionDialogOnDesktop, EveryEditorDialogShowsAboveTakesTheKeyboardAndGivesItBack) {
    // Another program's window lies under the capture and had the keyboard before it. Each dialog
    // of the editor must show above the still (the screen changes where it is) with the keyboard,
    // and when it ends the editor's keys work again: a real Ctrl+Z undoes the last figure. With a
    // window manager, a dialog that let the keyboard fall to nobody would see it handed to the
    // window below. The pictures land in the build folder for a person to look at.
    InstallLanguage();
    const std::string display = testsupport::QtOnPrivateXvfb().Display();
    const QString out = QStringLiteral(TALVEX_BINARY_DIR "/look");
    QDir().mkpath(out);
    const QString folder = QString::fromStdString(home_.Root()) + "/shots";
    struct Desktop {
        const char* what;
        bool openbox;
        const char* desktop_name;
        int language;
    };
    const Desktop desktops[] = {
        {"no window manager", false, "", English},
        {"openbox-ru", true, "openbox", Russian},
        {"GNOME by name, with openbox", true, "GNOME", English},
    };
    // Opens one dialog of the editor; its answer ends it.
    // Opens dialogs of the editor, one after the other; `answer` ends each and tells whether it was
    // the last; `modals` counts them.
    struct Opener {
        const char* what;
        int modals;
        std::function<void(DudaruvovivoDialog*)> open;
        std::function<bool(QWidget*)> answer;
    };
    auto type_file_name = [](QWidget* modal, const QString& name) {
        auto* edit = modal->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        if (edit) edit->setText(name);
        // After this answer has returned: the dialog may ask its own question inside `accept`.
        QTimer::singleShot(0, modal, [modal] { static_cast<QDialog*>(modal)->accept(); });
    };
    // A message box ends as a user ends it, by its button: it ends itself without `done` then.
    auto click = [](QWidget* modal, QMessageBox::StandardButton which) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        QAbstractButton* button = box ? box->button(which) : nullptr;
        if (button) button->click();
        return button != nullptr;
    };
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(QImage(4, 4, QImage::Format_RGB32).save(folder + "/exists.png"));
    bool replace_asked = false;
    const Opener openers[] = {
        {"colour", 1, [](DudaruvovivoDialog* d) { d->GetToolsPanel()->ChangeColor(); },
         [](QWidget* modal) { static_cast<QDialog*>(modal)->reject(); return true; }},
        {"save", 1, [this](DudaruvovivoDialog*) { DoneAction("Save as...")->trigger(); },
         [](QWidget* modal) { static_cast<QDialog*>(modal)->reject(); return true; }},
        // No such folder: the save fails and its message follows.
        {"failed-save", 2, [this](DudaruvovivoDialog*) { DoneAction("Save as...")->trigger(); },
         [&](QWidget* modal) {
             if (!qobject_cast<QFileDialog*>(modal)) return click(modal, QMessageBox::Ok);
             type_file_name(modal, folder + "/no-such-folder/shot.png");
             return false;
         }},
        // The save dialog's own question before it replaces a file, declined; then cancelled.
        {"replace-declined", 3,
         [&](DudaruvovivoDialog*) {
             replace_asked = false;
             DoneAction("Save as...")->trigger();
         },
         [&](QWidget* modal) {
             if (!qobject_cast<QFileDialog*>(modal)) return !(replace_asked = click(modal, QMessageBox::No));
             if (replace_asked) {
                 static_cast<QDialog*>(modal)->reject();
                 return true;
             }
             type_file_name(modal, folder + "/exists.png");
             return false;
         }},
    };
    for (const Desktop& desktop : desktops) {
        if (&desktop - desktops != GetParam()) continue;
        SCOPED_TRACE(desktop.what);
        qputenv("XDG_CURRENT_DESKTOP", desktop.desktop_name);
        Language::SetLanguage(desktop.language);
        std::unique_ptr<testsupport::BackgroundProcess> openbox;
        if (desktop.openbox)
            openbox = std::make_unique<testsupport::BackgroundProcess>(
                std::vector<std::string>{"openbox", "--sm-disable"}, std::vector<std::string>{"DISPLAY=" + display});
        testsupport::XColourWindow below(display, QRect(700, 450, 500, 300), QColor(Qt::darkGreen));
        ASSERT_TRUE(below.WaitShown(desktop.openbox));
        ASSERT_TRUE(below.Focus());

        Open();
        Select(QPoint(400, 300), QPoint(1200, 800));
        const unsigned long editor = dialog_->window()->winId();
        ASSERT_TRUE(testsupport::WaitFor([&] { return KeyboardWindow() == editor; }));
        // Handed to another program meanwhile (as a window manager may), the keyboard comes back.
        ASSERT_TRUE(below.Focus());
        EXPECT_TRUE(testsupport::WaitFor([&] { return KeyboardWindow() == editor; }));
        for (const Opener& opener : openers) {
            SCOPED_TRACE(opener.what);
            Mouse(QEvent::MouseButtonPress, QPoint(500, 400));
            Mouse(QEvent::MouseMove, QPoint(700, 600));
            Mouse(QEvent::MouseButtonRelease, QPoint(700, 600));
            const size_t figures = dialog_->GetEditController()->Figures().size();
            QApplication::processEvents();
            const QImage still = ScreenNow();
            int shown = 0;
            int with_keyboard = 0;
            bool busy = false;
            ModalAnswer answer([&](QWidget* modal) {
                // The waits below turn the event loop, where the answer's timer comes round again.
                if (busy) return false;
                busy = true;
                ScopeGuard not_busy([&busy] { busy = false; });
                // Every modal of this opener, each seen with the keyboard, then answered.
                const bool seen = testsupport::WaitFor([&] {
                    return ChangedPixels(still, modal->frameGeometry()) >
                           modal->width() * modal->height() / 2;
                });
                shown += seen;
                // The window as it is now: the toolkit may have made it anew above the editor.
                with_keyboard += testsupport::WaitFor([&] { return KeyboardWindow() == modal->windowHandle()->winId(); });
                const QString name = QStringLiteral("editor-dialog-%1-%2-%3")
                                         .arg(QString::fromLatin1(opener.what))
                                         .arg(QString::fromLatin1(modal->metaObject()->className()))
                                         .arg(desktop.language == Russian ? "ru" : "en");
                if (desktop.openbox) ScreenNow().save(out + "/" + name + ".png");
                return opener.answer(modal);
            });
            opener.open(dialog_);
            const int modals = opener.modals;
            EXPECT_TRUE(testsupport::WaitFor([&] { return answer.seen; }));
            EXPECT_EQ(shown, modals);
            EXPECT_EQ(with_keyboard, modals);
            ASSERT_FALSE(dialog_.isNull());
            EXPECT_TRUE(testsupport::WaitFor([&] { return KeyboardWindow() == editor; }));
            // Keys typed now reach the editor, not the window below.
            ASSERT_EQ(testsupport::RunCommand({"env", "DISPLAY=" + display, "xdotool", "key", "ctrl+z"}), 0);
            EXPECT_TRUE(
                testsupport::WaitFor([&] { return dialog_->GetEditController()->Figures().size() < figures; }));
            EXPECT_EQ(KeyboardWindow(), editor);
        }
        delete dialog_.data();
    }
    Language::SetLanguage(English);
    qunsetenv("XDG_CURRENT_DESKTOP");
}

INSTANTIATE_TEST_SUITE_P(Desktops, SelectionDialogOnDesktop, ::testing::Values(0, 1, 2));

TEST_F(SelectionDialog, ASuccessfulSaveEndsEveryDialogOfTheCaptureOnEveryDesktop) {
    // Two screens' dialogs tied together by the capture controller; the right one saves. Whatever
    // the desktop, the saving dialog finishes (so the other ends with it), and the capture is over.
    const QString folder = QString::fromStdString(home_.Root()) + "/shots";
    ASSERT_TRUE(QDir().mkpath(folder));
    for (const char* desktop : {"GNOME", "KDE", "MATE", "openbox"}) {
        SCOPED_TRACE(desktop);
        qputenv("XDG_CURRENT_DESKTOP", desktop);
        dudaruvovivo::Dudaruvovivo controller;
        controller.SetSettings(settings_);
        std::vector<QPointer<DudaruvovivoDialog>> made;
        controller.SetAreaDialogFactory([this, &made](const std::shared_ptr<utils::SettingsBase>& settings, const QRect& screen,
                                                QScreen*, const std::shared_ptr<GraphicsViewController>& views) {
            auto* dialog = new DudaruvovivoDialog(windows_->Take(screen), settings, screen, views);
            made.push_back(dialog);
            return dialog;
        });
        controller.OpenAreaDialogs({QRect(0, 0, 960, 1080), QRect(960, 0, 960, 1080)});
        ASSERT_EQ(made.size(), 2u);
        EXPECT_FALSE(controller.IsEnabled());
        QSignalSpy left_finished(made[0].data(), &QDialog::finished);
        QSignalSpy right_finished(made[1].data(), &QDialog::finished);
        dialog_ = made[1];
        Select(QPoint(100, 100), QPoint(600, 500));
        const QString file = folder + "/" + desktop + ".png";
        auto answer = AnswerSaveDialog(file);
        DoneAction("Save as...")->trigger();
        EXPECT_TRUE(answer->seen);
        EXPECT_TRUE(QFileInfo::exists(file));
        EXPECT_TRUE(testsupport::WaitFor([&] { return made[0].isNull() && made[1].isNull(); }));
        EXPECT_EQ(right_finished.count(), 1);
        EXPECT_EQ(left_finished.count(), 1);
        EXPECT_TRUE(controller.IsEnabled());
        for (auto& dialog : made) delete dialog.data();
    }
    qunsetenv("XDG_CURRENT_DESKTOP");
}

TEST(SelectionDialogNames, ANameWithoutSuffixGetsPng) {
    const struct {
        const char* typed;
        const char* used;
    } cases[] = {
        {"/tmp/shot", "/tmp/shot.png"}, {"/tmp/shot.png", "/tmp/shot.png"}, {"/tmp/shot.jpg", "/tmp/shot.jpg"},
        {"/tmp/a.b/shot", "/tmp/a.b/shot.png"}, {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(DudaruvovivoDialog::FileNameWithSuffix(c.typed), QString(c.used)) << c.typed;
}

TEST_F(SelectionDialog, LooksRightInEnglishAndRussian) {
    // The pictures land in the build folder for a person to look at; the test checks what can be
    // checked: every part on the screen, the panel clear of the selection and of the size label.
    InstallLanguage();
    const QString out = QStringLiteral(TALVEX_BINARY_DIR "/look");
    QDir().mkpath(out);
    auto grab = [&](const QString& name) {
        QApplication::processEvents();
        QTest::qWait(100);
        const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0);
        EXPECT_EQ(shot.size(), QSize(1920, 1080));
        shot.save(out + "/" + name + ".png");
    };
    for (int lang : {English, Russian}) {
        SCOPED_TRACE(lang);
        Language::SetLanguage(lang);
        const QString suffix = lang == Russian ? "-ru" : "-en";
        Open();
        Mouse(QEvent::MouseMove, QPoint(900, 500));
        grab("selection-before-press" + suffix);
        Mouse(QEvent::MouseButtonPress, QPoint(600, 300));
        Mouse(QEvent::MouseMove, QPoint(1300, 750));
        grab("selection-dragging" + suffix);
        Mouse(QEvent::MouseButtonRelease, QPoint(1300, 750));
        ASSERT_TRUE(testsupport::WaitFor([&] { return dialog_->GetPhase() == int(DudaruvovivoDialog::kEditing); }));
        Mouse(QEvent::MouseButtonPress, QPoint(700, 400));
        Mouse(QEvent::MouseMove, QPoint(900, 600));
        Mouse(QEvent::MouseButtonRelease, QPoint(900, 600));
        grab("editor" + suffix);

        auto* panel = dialog_->GetToolsPanel();
        const QRect panel_rect = panel->frameGeometry();
        EXPECT_TRUE(QRect(0, 0, 1920, 1080).contains(panel_rect)) << panel_rect.x() << "," << panel_rect.y();
        EXPECT_FALSE(panel_rect.intersects(QRect(QPoint(600, 300), QPoint(1299, 749))));
        EXPECT_EQ(panel_rect.top(), 759);
        delete dialog_.data();
    }
    Language::SetLanguage(English);
}

