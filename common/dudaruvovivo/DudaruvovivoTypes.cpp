/*
 * Prints a ScreenType as its plain number for log lines.
 */
#include "common/dudaruvovivo/DudaruvovivoTypes.h"

namespace dudaruvovivo {

std::ostream& operator<<(std::ostream& os, ScreenType type) { return os << static_cast<int>(type); }

}  // namespace dudaruvovivo
