// The editing phase of the selection dialog: the editor and its tool panel on the chosen rectangle,
// and the three ways the annotated image leaves (upload, clipboard, file).

#include "dudaruvovivo/DudaruvovivoDialog.h"

#include "common/CloudUtils.h"
#include "common/Language.h"
#include "common/Logger.h"
#include "common/ProductInfo.h"
#include "common/ScopeGuard.h"
#include "common/Settings.h"
#include "common/SettingsKeys.h"
#include "common/dudaruvovivo/DudaruvovivoUtils.h"
#include "common/linux/XScreens.h"
#include "dudaruvovivo/EditController.h"
#include "dudaruvovivo/EditorDialog.h"
#include "dudaruvovivo/FigureController.h"
#include "dudaruvovivo/RectController.h"
#include "dudaruvovivo/SelRectSizeRenderer.h"
#include "dudaruvovivo/ToolsPanel.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGraphicsView>
#include <QMessageBox>
#include <QMouseEvent>
#include <QTimer>
#include <QWindow>

namespace dudaruvovivo {

namespace {

QString Tr(const char* text) { return QString::fromStdString(Language::Translate(text)); }

}  // namespace

void DudaruvovivoDialog::OnFinishSelectRect(QRect rect) {
    if (phase_ != kSelecting) return;
    const QRect s = AdjustSelection(rect, size());
    setUpdatesEnabled(false);
    ScopeGuard updates_back([this] { setUpdatesEnabled(true); });
    phase_ = kEditing;

    std::shared_ptr<SelRectSizeRenderer> size_label;
    if (rect_controller_) {
        rect_controller_->ResetCursor();
        size_label = rect_controller_->GetSizeLabel();
        delete rect_controller_;
        rect_controller_ = nullptr;
    }
    if (!size_label) {
        size_label = std::make_shared<SelRectSizeRenderer>();
        size_label->AddToScene(scene_);
    }

    tools_panel_ = new ToolsPanel(this, &reactivation_timer_);
    // A window of its own: on another X screen than the default one it must be made on this one's.
    if (const QWindow* native = window()->windowHandle()) CreateOnXScreen(tools_panel_, native->screen());
    edit_controller_ = std::make_shared<EditController>(this, view_.data(), QRectF(s.left(), s.top(), s.width(), s.height()),
                                                        grabbed_image_, size_label);
    ConnectEditing();

    tools_panel_->CheckRectangleTool();
    edit_controller_->SetCreateRect();
    ApplyStoredPen();
    tools_panel_->OnUndoRedoChanged(0, 0);

    PlacePanel(s);
    tools_panel_->show();
    // Resizing the selection by its handles takes the panel along, by the same rule.
    edit_controller_->SetSelectionBoundsHandler([this](const QRectF& rect) { PlacePanel(rect.toRect()); });
    // The editor's keys come here from now on, also when the mouse went over another screen on
    // the way (its window no longer takes the keyboard back).
    activateWindow();
    KeepKeyboard();
}

void DudaruvovivoDialog::KeepKeyboard() {
    connect(qApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow* focus) {
        // Queued: the toolkit reports the loss before it has settled where the keyboard went.
        if (!focus) QTimer::singleShot(0, this, &DudaruvovivoDialog::TakeKeyboardBack);
    });
}

void DudaruvovivoDialog::TakeKeyboardBack() {
    if (!isVisible() || QGuiApplication::focusWindow()) return;
    // An open dialog of the editor keeps it; else the editor.
    QWidget* modal = QApplication::activeModalWidget();
    HandKeyboardTo(modal ? modal : this);
}

void DudaruvovivoDialog::PlacePanel(const QRect& selection) {
    if (tools_panel_) tools_panel_->move(mapToGlobal(PanelPosition(selection, tools_panel_->size(), size())));
}

bool DudaruvovivoDialog::focusNextPrevChild(bool next) {
    // The canvas is the only stop of this window's own chain: Tab goes on into the tool panel.
    if (phase_ == kEditing && tools_panel_ && tools_panel_->isVisible()) {
        tools_panel_->EnterByKeyboard(next);
        return true;
    }
    return AreaDialog::focusNextPrevChild(next);
}

void DudaruvovivoDialog::ConnectEditing() {
    ToolsPanel* panel = tools_panel_;
    EditController* editor = edit_controller_.get();
    // Each tool choice also drops empty text figures and the selection, in this order.
    auto tool = [panel, editor](void (ToolsPanel::*signal)(), void (EditController::*slot)()) {
        connect(panel, signal, editor, slot);
        connect(panel, signal, editor, &EditController::RemoveEmptyFigures);
        connect(panel, signal, editor, &EditController::ClearSelection);
    };
    tool(&ToolsPanel::CreateLine, &EditController::SetCreateLine);
    tool(&ToolsPanel::CreateEllipse, &EditController::SetCreateEllipse);
    tool(&ToolsPanel::CreateRect, &EditController::SetCreateRect);
    tool(&ToolsPanel::CreateArrow, &EditController::SetCreateArrow);
    tool(&ToolsPanel::CreatePancil, &EditController::SetCreatePencil);
    tool(&ToolsPanel::CreateText, &EditController::SetCreateText);
    tool(&ToolsPanel::CreateBlur, &EditController::SetCreateBlur);
    tool(&ToolsPanel::CreateNumber, &EditController::SetCreateNumber);
    tool(&ToolsPanel::Undo, &EditController::Undo);
    tool(&ToolsPanel::Redo, &EditController::Redo);
    connect(editor, &EditController::UndoRedoChanged, panel, &ToolsPanel::OnUndoRedoChanged);
    connect(panel, &ToolsPanel::DeleteClicked, editor, &EditController::RemoveEmptyFigures);
    connect(panel, &ToolsPanel::DeleteClicked, editor, &EditController::DeleteSelectedFigures);
    connect(panel, &ToolsPanel::ColorChanged, editor, &EditController::SetColor);
    connect(editor, &EditController::CurrentColorChanged, panel, &ToolsPanel::SetColor);
    connect(editor, &EditController::CurrentWidthChanged, panel, &ToolsPanel::SetWidth);
    connect(panel, &ToolsPanel::WidthChanging, editor, &EditController::SetWidth);
    connect(panel, &ToolsPanel::WidthChanged, editor, &EditController::WidthChanged);
    connect(panel, &ToolsPanel::FinishClicked, this, &DudaruvovivoDialog::OnFinishClicked);

    // The pen is remembered at once, on every step of the slider, not only at its release.
    auto settings = settings_;
    connect(panel, &ToolsPanel::ColorChanged, panel, [settings](const QColor& color) {
        if (!settings) return;
        settings->SetValue(SettingsKeys::kDudaruvovivoPenColor, color.name());
        settings->Sync();
    }, Qt::DirectConnection);
    connect(panel, &ToolsPanel::WidthChanging, panel, [settings](int width) {
        if (!settings) return;
        settings->SetValue(SettingsKeys::kDudaruvovivoPenWidth, width);
        settings->Sync();
    }, Qt::DirectConnection);

    connect(panel, &ToolsPanel::ClickClose, this, &QWidget::close);
    connect(panel, &ToolsPanel::SaveToFile, this, &DudaruvovivoDialog::OnSaveToFile);
    connect(panel, &ToolsPanel::CopyToClipboard, this, &DudaruvovivoDialog::OnCopyToClipboard);
    connect(editor, &EditController::SelectedFigure, panel, &ToolsPanel::EnableDeleteAction);
}

void DudaruvovivoDialog::ApplyStoredPen() {
    QColor color;
    const QVariant stored_color =
        settings_ ? settings_->Value(SettingsKeys::kDudaruvovivoPenColor, default_pen_color_.name()) : QVariant();
    color.setNamedColor(stored_color.isValid() ? stored_color.toString() : default_pen_color_.name());
    tools_panel_->SetColor(color);
    edit_controller_->SetColor(color);
    const int width =
        settings_ ? settings_->Value(SettingsKeys::kDudaruvovivoPenWidth, default_pen_width_).toInt() : default_pen_width_;
    tools_panel_->SetWidth(width);
    edit_controller_->SetWidth(width);
}

bool DudaruvovivoDialog::EditorEventFilter(QMouseEvent* event) {
    if (!edit_controller_) return false;
    switch (event->type()) {
        case QEvent::MouseButtonPress:
            edit_controller_->OnMousePress(event);
            return true;
        case QEvent::MouseButtonRelease:
            edit_controller_->OnMouseRelease(event);
            return true;
        case QEvent::MouseButtonDblClick:
            edit_controller_->OnMouseDoubleClick(event);
            return true;
        case QEvent::MouseMove:
            edit_controller_->OnMouseMove(event);
            return true;
        default:
            return false;
    }
}

void DudaruvovivoDialog::OnFinishClicked(utils::DudaruvovivoTask task) {
    if (!edit_controller_) return;
    Q_EMIT ScreenshotReady(edit_controller_->Render(), task);
}

void DudaruvovivoDialog::OnCopyToClipboard() {
    if (!edit_controller_) return;
    Q_EMIT CopyToClipboard(edit_controller_->Render());
}

QString DudaruvovivoDialog::FileNameWithSuffix(const QString& file_name) {
    if (file_name.isEmpty() || !QFileInfo(file_name).suffix().isEmpty()) return file_name;
    return file_name + QStringLiteral(".png");
}

bool DudaruvovivoDialog::SaveTo(const QString& file_name) {
    if (!edit_controller_) return false;
    const QPixmap image = edit_controller_->Render();
    if (!image.isNull() && image.save(file_name)) return true;
    // The editor stays: the selection gets its handles back, which the rendering hid.
    if (const auto& selection = edit_controller_->Selection()) {
        selection->SetSelected(false);
        selection->SetSelected(true);
    }
    return false;
}

void DudaruvovivoDialog::OnSaveToFile() {
    if (!edit_controller_ || !tools_panel_) return;
    SignalBlocker quiet_timer(&reactivation_timer_);

    const QString start_folder = QDir::toNativeSeparators(utils::GetDudaruvovivoFolderForSaveAs(settings_));
    const QString name = QString::fromStdString(GenerateScreenshotName()) + QStringLiteral(".png");
    QString start_path = start_folder;
    if (!start_folder.isEmpty() && !start_folder.endsWith('/') && !name.startsWith('/')) start_path += '/';
    start_path += name;

    QString answer;
    {
        EditorDialog<QFileDialog> dialog(this, tools_panel_, Tr(ProductInfo::GetDisplayName()), start_path,
                                         Tr("Images (*.png *.jpg)"));
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        if (dialog.exec() == QDialog::Accepted) answer = dialog.selectedFiles().value(0);
    }
    // A cancelled save leaves the editor as it was.
    if (answer.isEmpty()) return;

    const QString file_name = FileNameWithSuffix(answer);
    if (!SaveTo(file_name)) {
        // The user's own choice of place failed, not the program: a warning, no problem report.
        LOG_WARNING << "Failed to save a screenshot to a file.";
        // The annotation stays: the user may pick another place.
        EditorDialog<QMessageBox> message(this, QMessageBox::Warning, Tr(ProductInfo::GetDisplayName()),
                                          Tr("Failed to save a screenshot"), QMessageBox::Ok, tools_panel_);
        message.exec();
        Q_EMIT FailedSaveToFile();
        return;
    }
    const QString folder = QDir::toNativeSeparators(QFileInfo(file_name).absolutePath());
    if (folder != start_folder) {
        utils::SetDudaruvovivoFolderForSaveAs(settings_, QDir::fromNativeSeparators(folder));
        if (settings_) settings_->Sync();
    }
    // Ended as a finished dialog, so every other dialog of the capture ends with it.
    accept();
}

}  // namespace dudaruvovivo
