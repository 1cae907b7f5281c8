#pragma once

// The two values that travel with every capture: which kind it is, and what follows its upload.

#include <QMetaType>

#include <ostream>

namespace dudaruvovivo {

// The capture kinds; the number also keys the hotkeys, the tray menu's capture items and the
// settings keys "dudaruvovivoHotkeys%1".
enum ScreenType : int { Full = 1, Area = 2, Window = 3 };

inline std::ostream& operator<<(std::ostream& os, ScreenType type) { return os << static_cast<int>(type); }

}  // namespace dudaruvovivo

namespace utils {

// What follows a successful upload: 0 the public link goes to the clipboard, 1 to 6 one of the six
// sharing targets opens with it.
enum DudaruvovivoTask : int { CopyLink = 0 };

}  // namespace utils

Q_DECLARE_METATYPE(dudaruvovivo::ScreenType)
Q_DECLARE_METATYPE(utils::DudaruvovivoTask)
