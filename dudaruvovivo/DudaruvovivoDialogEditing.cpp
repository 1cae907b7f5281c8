// Placeholder until the editor and its tool panel join the build: the selection ends the phase and
// nothing else happens.

#include "dudaruvovivo/DudaruvovivoDialog.h"

#include "dudaruvovivo/RectController.h"

#include <QGraphicsView>
#include <QMouseEvent>

namespace dudaruvovivo {

void DudaruvovivoDialog::OnFinishSelectRect(QRect) {
    if (phase_ != kSelecting) return;
    phase_ = kEditing;
    if (rect_controller_) rect_controller_->ResetCursor();
}
void DudaruvovivoDialog::OnFinishClicked(utils::DudaruvovivoTask) {}
void DudaruvovivoDialog::OnCopyToClipboard() {}
void DudaruvovivoDialog::OnSaveToFile() {}
bool DudaruvovivoDialog::EditorEventFilter(QMouseEvent*) { return false; }
void DudaruvovivoDialog::ConnectEditing() {}
void DudaruvovivoDialog::ApplyStoredPen() {}
bool DudaruvovivoDialog::SaveTo(const QString&) { return false; }
bool DudaruvovivoDialog::KeepsOnTopOverSaveDialog() { return false; }
QString DudaruvovivoDialog::FileNameWithSuffix(const QString& file_name) { return file_name; }

}  // namespace dudaruvovivo
