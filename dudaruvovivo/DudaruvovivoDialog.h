#pragma once

// The window of an area capture on one screen: a frameless, always-on-top still of the screen.
// First the user drags out a rectangle (the selection phase, run by a RectController); then the
// window turns into the annotation editor on that rectangle, with its tool panel (the editing
// phase); finally it hands the annotated image on for upload with a sharing task, to the clipboard,
// or to a file chosen in a save dialog. It deletes itself when closed and gives its graphics view
// back to the keeper, which deletes it a little later. Made without a parent it is a window of its
// own; made with one (a window of OverlayWindows) it is that window's content.

#include "common/dudaruvovivo/AreaDialog.h"
#include "common/linux/HugePages.h"

#include <QColor>
#include <QImage>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QTimer>

#include <future>
#include <memory>

class QGraphicsPixmapItem;
class QGraphicsScene;
#include <QGraphicsView>
class QMouseEvent;
class QScreen;

namespace utils {
class SettingsBase;
}

namespace dudaruvovivo {

class EditController;
class GraphicsViewController;
class RectController;
class ToolsPanel;

class DudaruvovivoDialog : public AreaDialog {
    Q_OBJECT
public:
    enum Phase { kSelecting = 0, kEditing = 1 };

    // `on`: the toolkit's screen that `screen` is (null: the one that holds the rectangle); the
    // still is grabbed from it, and a window of its own is made on its X screen.
    DudaruvovivoDialog(QWidget* parent, const std::shared_ptr<utils::SettingsBase>& settings, const QRect& screen,
                       const std::shared_ptr<GraphicsViewController>& views, QScreen* on = nullptr);
    ~DudaruvovivoDialog() override;

    bool eventFilter(QObject* watched, QEvent* event) override;

    // A grey copy of the image at half brightness: the still around the selection.
    static QImage MakeDarkenedImage(const QImage& image);
    // Where the tool panel goes, in dialog coordinates: centred under the selection, else above it,
    // else 10 px above the bottom edge; always inside the dialog horizontally.
    static QPoint PanelPosition(const QRect& selection, const QSize& panel, const QSize& dialog);
    // A click without dragging gives an empty rectangle: it grows by 100 on each side of the empty
    // direction, then stays within the dialog.
    static QRect AdjustSelection(QRect selection, const QSize& dialog);
    // The file name as the user typed it, with ".png" when it has no suffix.
    static QString FileNameWithSuffix(const QString& file_name);

    int GetPhase() const { return phase_; }
    bool IsBlocked() const { return blocked_; }
    QGraphicsView* View() const { return view_; }
    QGraphicsScene* Scene() const { return scene_; }
    QGraphicsPixmapItem* ScreenImageItem() const { return screen_image_item_; }
    const QImage& GrabbedImage() const { return grabbed_image_; }
    RectController* GetRectController() const { return rect_controller_; }
    ToolsPanel* GetToolsPanel() const { return tools_panel_; }
    std::shared_ptr<EditController> GetEditController() const { return edit_controller_; }
    QTimer* ReactivationTimer() { return &reactivation_timer_; }

    // The grey, half-bright copy of the grab: the one begun once the still was up, or made now.
    const QImage& DarkenedImage();
    // Whether the darkened copy has been begun (or made); for tests.
    bool DarkeningBegun() const { return darkening_.valid() || !darkened_image_.isNull(); }

public Q_SLOTS:
    void HideLinesDirections() override;
    void BlockMe() override;
    void OnCopyToClipboard();
    void OnFinishClicked(utils::DudaruvovivoTask task);
    void OnFinishSelectRect(QRect rect);
    void OnSaveToFile();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    void showEvent(QShowEvent* event) override;

private:
    void ReactivateIfUnderCursor();
    // Whether the pointer is over this window: its rectangle, on its own X screen.
    bool PointerOverWindow() const;
    // Places the window (this dialog, or the kept window that holds it) full-screen at `at`.
    void Place(const QPoint& at, const QSize& size);
    // Makes the window's buffer for `screen` and faults its pages in on other threads.
    void PrepareBackingStore(const QRect& screen);
    // Begins the darkened copy of the grab on a thread of its own.
    void StartDarkening();
    // Writes the darkened copy of `image` into `result` (Format_RGB32, the image's size, not shared
    // with another image) and returns it; a null image when `result` does not fit.
    static QImage DarkenInto(const QImage& image, QImage result);
    // Hands the viewport's mouse events to the editor; false when there is none.
    bool EditorEventFilter(QMouseEvent* event);
    void ConnectEditing();
    // While this screen edits, the keyboard stays with the capture: when a window manager hands it
    // to another program's window (the one under the still, say), it comes back at once.
    void KeepKeyboard();
    void TakeKeyboardBack();
    void ApplyStoredPen();
    // Moves the tool panel beside the selection (dialog coordinates), as PanelPosition says.
    void PlacePanel(const QRect& selection);
    // Renders the selection; a failed save keeps the editor as it was.
    bool SaveTo(const QString& file_name);

    const int reactivation_interval_ms_ = 500;
    const int empty_selection_margin_ = 100;
    const QColor default_pen_color_ = QColor(QStringLiteral("#fc0d1b"));
    const int default_pen_width_ = 6;
    const int panel_gap_ = 10;
    const double image_depth_ = 0.9;
    QGraphicsPixmapItem* screen_image_item_ = nullptr;
    bool blocked_ = false;
    std::shared_ptr<EditController> edit_controller_;
    QImage grabbed_image_;
    std::shared_ptr<GraphicsViewController> view_controller_;
    QImage darkened_image_;
    std::future<QImage> darkening_;
    ToolsPanel* tools_panel_ = nullptr;
    RectController* rect_controller_ = nullptr;
    QGraphicsScene* scene_ = nullptr;
    std::shared_ptr<utils::SettingsBase> settings_;
    int phase_ = kSelecting;
    QTimer reactivation_timer_;
    QPointer<QGraphicsView> view_;
    bool first_exposed_ = false;
    utils::PageWarmer backing_store_warmer_;
    const bool hosted_;
};

}  // namespace dudaruvovivo
