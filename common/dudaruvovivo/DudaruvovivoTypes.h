#pragma once

// The two small enumerations that travel with every capture: which kind of capture was asked for,
// and what follows a successful upload of its image.

#include <QMetaType>

#include <ostream>

namespace dudaruvovivo {

// Keys the hotkeys, the tray menu's capture items and the settings keys "dudaruvovivoHotkeys%1".
// A fixed underlying type, because hotkey numbers from outside may be any int and must be safe to
// hold (and to reject) as a ScreenType.
enum ScreenType : int {
    Full = 1,    // all screens side by side in one image
    Area = 2,    // an area chosen and annotated in the selection dialogs
    Window = 3,  // the focused top-level window
};

// Writes the number, as the log lines of the hotkeys, the tray menu and the settings show it.
std::ostream& operator<<(std::ostream& os, ScreenType type);

}  // namespace dudaruvovivo

namespace utils {

// What the application does with the public link once the image is uploaded. The six sharing
// targets are numbered 1 to 6; their addresses and labels belong to the application shell.
enum DudaruvovivoTask : int {
    CopyLink = 0,
    ShareEmail = 1,
    ShareTelegram = 2,
    ShareWhatsApp = 3,
    ShareLinkedIn = 4,
    ShareFacebook = 5,
    ShareReddit = 6,
};

}  // namespace utils

Q_DECLARE_METATYPE(dudaruvovivo::ScreenType)
Q_DECLARE_METATYPE(utils::DudaruvovivoTask)
