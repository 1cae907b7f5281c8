#pragma once

#include <QDialog>

// The base of every dialog of the program. Dialogs carry the program's icon, are shown modelessly
// and brought to the front when asked for again.
class CloDialog : public QDialog {
public:
    explicit CloDialog(QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
    ~CloDialog() override;

    void Show();
    void Activate();
};
