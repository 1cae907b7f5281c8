/*
 * Builds the screenshot tool's tray menu and keeps its items in step with the account state. The
 * constructor adds the items in menu order, with the three text lines disabled on top and the
 * screenshot items hidden, then calls SetState(kSignedOut). Because state_ starts at 0, that first
 * call passes SetState's early return.
 */
#include "dudaruvovivo/NotificationMenuDudaruvovivo.h"

NotificationMenuDudaruvovivo::NotificationMenuDudaruvovivo() {
    auto& tray = TrayMenu();
    QMenu* menu = GetMenu();
    for (DudaruvovivoMenuItems id : {kMenuStateLine, kMenuInfoLine1, kMenuInfoLine2})
        tray.AddItem(id, default_info_text_)->setEnabled(false);
    menu->addSeparator();
    tray.AddItem(kMenuScreenshotFull, tr("Full screenshot"))->setVisible(false);
    tray.AddItem(kMenuScreenshotArea, tr("Area screenshot"))->setVisible(false);
    tray.AddItem(kMenuScreenshotWindow, tr("Active window screenshot"))->setVisible(false);
    menu->addSeparator();
    tray.AddItem(kMenuOpenSite, tr("Open website"));
    tray.AddItem(kMenuReport, tr("Report a problem"));
    tray.AddItem(kMenuSettings, tr("Settings"));
    menu->addSeparator();
    tray.AddItem(kMenuQuit, tr("Quit"));
    SetState(kSignedOut);
}

void NotificationMenuDudaruvovivo::SetState(int state) {
    // Asking for the state already held does nothing, so repeated calls cost no menu updates.
    if (state == state_) return;
    if (state == kSignedOut || state == kSignedIn) {
        // Only signing out rewrites the state line; signing in leaves its text as it was. In both
        // states the site item is shown, but it is enabled only when signed in.
        if (state == kSignedOut) Action(kMenuStateLine)->setText(tr("Please sign in"));
        for (int id : {kMenuInfoLine1, kMenuInfoLine2}) {
            QAction* line = Action(id);
            if (line->isVisible()) line->setVisible(false);
            if (line->isEnabled()) line->setEnabled(false);
        }
        QAction* site = Action(kMenuOpenSite);
        if (!site->isVisible()) site->setVisible(true);
        site->setEnabled(state == kSignedIn);
    } else {
        LOG_ERROR << "Receive invalid state: \"" << state << "\".";
    }
    state_ = state;
}

void NotificationMenuDudaruvovivo::Retranslate() { NotificationMenu<DudaruvovivoMenuItems>::Retranslate(); }
