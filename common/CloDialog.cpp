#include "common/CloDialog.h"

CloDialog::CloDialog(QWidget* parent, Qt::WindowFlags flags) : QDialog(parent, flags) {}

CloDialog::~CloDialog() = default;

void CloDialog::Show() { show(); }

void CloDialog::Activate() { activateWindow(); }
