#include "common/CloDialog.h"

#include <QIcon>

// The program's icon lives in the tray's pictures, which a static library registers only when
// asked to.
static void InitProgramIconResources() { Q_INIT_RESOURCE(tray); }

CloDialog::CloDialog(QWidget* parent, Qt::WindowFlags flags) : QDialog(parent, flags) {
    InitProgramIconResources();
    setWindowIcon(QIcon(QStringLiteral(":/tl_dudaruvovivo_icon_normal.png")));
}

CloDialog::~CloDialog() = default;

void CloDialog::Show() { show(); }

void CloDialog::Activate() { activateWindow(); }
