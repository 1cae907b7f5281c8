/*
 * Stores hotkeys as text "key 0 0 0 modifiers" and reads back only the first and fifth numbers,
 * mapping a stored shifted-digit character to its digit. Also gives the Ctrl+Shift defaults for
 * each screen type and the modifier prefix of the display text. The base SetEnabled takes no
 * combinations and reports no kind as failed.
 */
#include "common/Hotkeys.h"

#include "common/CloudUtils.h"
#include "common/Logger.h"
#include "common/NotificationMenu.h"

#include <QString>

#include <sstream>
#include <utility>

namespace {

struct ModifierName {
    int bit;
    QString name;
};

// In the order the display text lists them. Meta has no name: the hotkey edit refuses it, and a
// stored one shows as nothing.
const ModifierName kModifierNames[] = {
    {Qt::ControlModifier, QStringLiteral("Ctrl")},
    {Qt::AltModifier, QStringLiteral("Alt")},
    {Qt::ShiftModifier, QStringLiteral("Shift")},
    {Qt::MetaModifier, QString()},
};

// A stored key that is the character of a shifted digit (US or Russian layout) stands for the digit.
int NormaliseStoredKey(int key) {
    static const std::pair<int, int> kShifted[] = {
        {'!', '1'}, {'"', '2'}, {'@', '2'}, {'#', '3'}, {'$', '4'}, {';', '4'}, {'%', '5'},
        {':', '6'}, {'^', '6'}, {'&', '7'}, {'?', '7'}, {'*', '8'}, {'(', '9'}, {')', '0'},
    };
    // A stored '!' is read back as '1'; other keys stay as they are.
    for (const auto& entry : kShifted)
        if (entry.first == key) return entry.second;
    return key;
}

}  // namespace

void HotkeyInfo::FromStoredString(const std::string& text) {
    std::istringstream in(text);
    int32_t numbers[5] = {0, 0, 0, 0, 0};
    // Once a read fails, every later read fails too, so fewer than five numbers leave the hotkey
    // empty.
    for (int32_t& n : numbers) in >> n;
    if (in.fail()) {
        key = 0;
        modifiers = 0;
        return;
    }
    key = NormaliseStoredKey(numbers[0]);
    // The three middle numbers are read but not used.
    modifiers = numbers[4];
}

std::string HotkeyInfo::ToStoredString() const {
    std::ostringstream out;
    // Ctrl+Shift+5 is written as "53 0 0 0 100663296", from Qt::Key_5 and the two modifier bits.
    out << key << " 0 0 0 " << modifiers;
    return out ? out.str() : std::string();
}

HotkeyInfo Hotkeys::DefaultHotkey(dudaruvovivo::ScreenType type) {
    const int32_t modifiers = Qt::ControlModifier | Qt::ShiftModifier;
    switch (type) {
        case dudaruvovivo::Full: return HotkeyInfo(Qt::Key_5, modifiers);
        case dudaruvovivo::Area: return HotkeyInfo(Qt::Key_6, modifiers);
        case dudaruvovivo::Window: return HotkeyInfo(Qt::Key_7, modifiers);
    }
    // Only a value outside the enum's three kinds reaches here.
    LOG_ERROR << "Missed ScreenType type: " << type << ".";
    return HotkeyInfo();
}

std::string Hotkeys::ModifiersToString(int modifiers) {
    std::string text;
    for (const ModifierName& m : kModifierNames) {
        if (!(modifiers & m.bit)) continue;
        text += QStringToUtf8(m.name);
        // Each name is followed by "+", so Ctrl and Shift give "Ctrl+Shift+", ready for the key's
        // text.
        if (!text.empty()) text += "+";
    }
    return text;
}

std::vector<dudaruvovivo::ScreenType> Hotkeys::SetEnabled(bool) { return {}; }

void Hotkeys::LogNotTaken(dudaruvovivo::ScreenType type, const std::string& detail) {
    // `detail` follows the kind with no separator, so it brings its own leading text.
    LOG_WARNING << "Failed registering hotkeys. Type: " << type << detail;
}

