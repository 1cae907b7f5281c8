/*
 * Builds a ToolsPanel as a child of a 1000 by 600 QDialog named SelectionDialog, with a timer, in
 * the requested interface language. One process-wide Language translator is installed first, and
 * the destructor switches back to English so later tests start there.
 */
#pragma once

// A tool panel on a stand-in selection dialog, in the interface language asked for.

#include "common/Language.h"
#include "dudaruvovivo/ToolButton.h"
#include "dudaruvovivo/ToolInstrument.h"
#include "dudaruvovivo/ToolsPanel.h"
#include "dudaruvovivo/ToolsPanelForm.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QDialog>
#include <QTimer>

#include <memory>

namespace paneltest {

inline void EnsureTranslator() {
    testsupport::EnsureQtApp();
    // The static lambda runs once per process, so the translator is parented to qApp and installed
    // only once.
    static Language* language = [] {
        auto* l = new Language(qApp);
        QCoreApplication::installTranslator(l);
        return l;
    }();
    (void)language;
}

struct PanelOnDialog {
    explicit PanelOnDialog(int language = English) {
        EnsureTranslator();
        Language::SetLanguage(language);
        dialog = std::make_unique<QDialog>();
        dialog->setObjectName(QStringLiteral("SelectionDialog"));
        dialog->resize(1000, 600);
        timer = new QTimer(dialog.get());
        panel = new dudaruvovivo::ToolsPanel(dialog.get(), timer);
    }
    // Runs before the members are destroyed; the dialog's deletion then also frees its children,
    // the timer and the panel.
    ~PanelOnDialog() { Language::SetLanguage(English); }
    dudaruvovivo::ToolsPanelForm& form() const { return *panel->Form(); }

    std::unique_ptr<QDialog> dialog;
    QTimer* timer = nullptr;
    dudaruvovivo::ToolsPanel* panel = nullptr;  // a child of the dialog
};

}  // namespace paneltest
