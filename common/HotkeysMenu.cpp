// The hotkey model's side that shows in the tray menu. Kept apart from the model itself because the
// menu text needs the platform's key names, which the stored-text readers (and their fuzz target)
// do without.
#include "common/CloudUtils.h"
#include "common/Hotkeys.h"
#include "common/NotificationMenu.h"

void Hotkeys::SetEnabledAndUpdateMenu(bool enabled, NotificationMenuInterface* menu) {
    const std::vector<dudaruvovivo::ScreenType> lost = SetEnabled(enabled);
    for (dudaruvovivo::ScreenType type : lost) {
        LogNotTaken(type);
        if (menu) menu->SetHotkey(type, QString());
    }
    if (!enabled || !menu) return;
    for (dudaruvovivo::ScreenType type : {dudaruvovivo::Full, dudaruvovivo::Area, dudaruvovivo::Window}) {
        const HotkeyInfo held = Held(type);
        if (!held.IsEmpty()) menu->SetHotkey(type, Utf8ToQString(HotkeyToString(held)));
    }
}
