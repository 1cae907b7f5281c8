#pragma once

// The editor's tool bar: a small frameless window floating over the selection dialog. It does no
// editing itself; it turns clicks, keys and menu choices into signals, and shows the editor's state
// (undo/redo availability, a selected figure, the current colour and width) through its slots.
// The selection dialog connects the signals to the editor and to its own finishing slots.

#include "common/CloDialog.h"
#include "common/dudaruvovivo/DudaruvovivoTypes.h"

#include <QColor>
#include <QKeySequence>
#include <QPoint>

#include <map>
#include <optional>
#include <vector>

class QAbstractButton;
class QAction;
class QMenu;
class QShortcut;
class QTimer;

namespace dudaruvovivo {

class ToolInstrument;
class ToolsPanelForm;

class ToolsPanel : public CloDialog {
    Q_OBJECT
public:
    // parent: the selection dialog, which also owns the window shortcuts. activationTimer: the
    // dialog's re-activation timer, silenced for good, since the panel now takes the focus at times.
    ToolsPanel(QWidget* parent, QTimer* activationTimer);
    ~ToolsPanel() override;

    // The panel's widgets, for the dialog's placement and for tests.
    ToolsPanelForm* Form() const { return form_; }
    QMenu* DoneMenu() const { return done_menu_; }
    QMenu* ShareMenu() const { return share_menu_; }
    // Tab from the canvas: the panel takes the keyboard, on the first stop of its tab order that can
    // take the focus now (the last one, going backwards).
    void EnterByKeyboard(bool forward);

Q_SIGNALS:
    // A tool button was clicked (mouse, keyboard or shortcut). The figure kinds are in FigureType.h.
    void CreateLine();
    void CreateEllipse();
    void CreateRect();
    void CreateText();
    void CreateArrow();
    void CreatePancil();
    void CreateBlur();
    void CreateNumber();
    void DeleteClicked();
    // The user chose a valid colour in the colour dialog.
    void ColorChanged(QColor color);
    // Every step of a slider drag.
    void WidthChanging(int width);
    // The slider's value changed: the end of a drag, keys, page steps.
    void WidthChanged(int width);
    // "Done" (CopyLink) or a share-menu entry (its task).
    void FinishClicked(utils::DudaruvovivoTask task);
    // Escape in the panel, or "Cancel" in the Done menu.
    void ClickClose();
    void SaveToFile();
    void CopyToClipboard();
    void Undo();
    void Redo();

public Q_SLOTS:
    // A figure is selected (or not): the delete button follows.
    void EnableDeleteAction(bool enable);
    void OnUndoRedoChanged(int count_undo, int count_redo);
    // Show a colour or width that came from the editor or the settings; emit nothing.
    void SetColor(const QColor& color);
    void SetWidth(int width);
    void CheckRectangleTool();
    // Focus to the next enabled tool or split button after the focused one, wrapping around.
    void SetNextChildFocus();

    // Connected inside the panel.
    void OnActivateInstrument();
    void ChangeColor();
    void OnButFinishClicked();
    void OnPublicScreenshot();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void SetupButtons();
    void SetupDoneMenu();
    void SetupShareMenu();
    void SetupMask();
    void SetupShortcuts(QMenu* done_menu);
    void SetupToolTips();
    void BindButtonShortcut(QAbstractButton* button, const QKeySequence& key);
    QShortcut* BindActionShortcut(QAction* action, const QKeySequence& key);

    double corner_radius_ = 2.0;
    std::map<QAction*, utils::DudaruvovivoTask> share_actions_;
    QColor current_color_ = Qt::red;
    std::optional<QPoint> drag_start_;
    std::optional<QPoint> drag_press_point_;
    ToolsPanelForm* form_ = nullptr;
    std::vector<ToolInstrument*> tools_;
    QMenu* done_menu_ = nullptr;
    QMenu* share_menu_ = nullptr;
};

}  // namespace dudaruvovivo
