#include "common/linux/NativeHotkeys.h"

#include "common/CloudUtils.h"
#include "common/Logger.h"
#include "common/linux/QxtGlobalShortcut.h"

#include <QKeySequence>

#include <algorithm>

NativeHotkeys::NativeHotkeys(const boost::function<void(dudaruvovivo::ScreenType)>& callback) : Hotkeys(callback) {}

NativeHotkeys::~NativeHotkeys() = default;

std::vector<dudaruvovivo::ScreenType> NativeHotkeys::SetEnabled(bool enabled) {
    // Another program may have taken a combination while it was given back: that kind then has
    // none, as when its grab fails at start-up.
    std::vector<dudaruvovivo::ScreenType> lost;
    for (auto it = shortcuts_.begin(); it != shortcuts_.end();) {
        if (it->second) it->second->SetEnabled(enabled);
        if (enabled && !(it->second && it->second->IsGrabbed())) {
            lost.push_back(it->first);
            it = shortcuts_.erase(it);
        } else {
            ++it;
        }
    }
    if (!enabled) return lost;
    // A combination another program held when it was asked for may have been let go since: each
    // taking of the keys asks for every one of them again.
    // One that just failed to come back above is not asked for a second time at once.
    const std::vector<dudaruvovivo::ScreenType> just_lost = lost;
    for (const auto& entry : wanted_) {
        if (shortcuts_.count(entry.first) != 0 ||
            std::find(just_lost.begin(), just_lost.end(), entry.first) != just_lost.end())
            continue;
        if (!Grab(entry.first, entry.second)) lost.push_back(entry.first);
    }
    return lost;
}

bool NativeHotkeys::Register(dudaruvovivo::ScreenType type, const HotkeyInfo& hotkey) {
    // Kept also when the grab fails, so that the next taking of the keys asks for it again.
    wanted_[type] = hotkey;
    return Grab(type, hotkey);
}

bool NativeHotkeys::Grab(dudaruvovivo::ScreenType type, const HotkeyInfo& hotkey) {
    LOG_INFO << "Registering key: " << hotkey.key << ", modifiers: " << static_cast<unsigned>(hotkey.modifiers)
             << ".";
    const int modifiers =
        hotkey.modifiers & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    // The kind's previous combination goes first: were it the same one, releasing it after the new
    // grab would take the new grab with it.
    auto& slot = shortcuts_[type];
    slot.reset();
    auto shortcut = std::make_shared<QxtGlobalShortcut>();
    if (!shortcut->SetShortcut(QKeySequence(hotkey.key | modifiers))) {
        shortcuts_.erase(type);
        return false;
    }
    connect(shortcut.get(), &QxtGlobalShortcut::Activated, this, &NativeHotkeys::HotkeyActivated);
    slot = shortcut;
    return true;
}

void NativeHotkeys::Forget(dudaruvovivo::ScreenType type) { wanted_.erase(type); }

HotkeyInfo NativeHotkeys::Held(dudaruvovivo::ScreenType type) const {
    const auto it = wanted_.find(type);
    return IsGrabbed(type) && it != wanted_.end() ? it->second : HotkeyInfo();
}

bool NativeHotkeys::Unregister(dudaruvovivo::ScreenType type) {
    // Only a live grab can be given back; a kind never registered, or cleared already, or whose
    // grab failed, has none.
    wanted_.erase(type);
    const auto it = shortcuts_.find(type);
    if (it == shortcuts_.end() || !it->second) {
        if (it != shortcuts_.end()) shortcuts_.erase(it);
        LOG_ERROR << "Failed Unregister hotkey " << type << ".";
        return false;
    }
    shortcuts_.erase(it);  // deleting the shortcut releases its combination
    return true;
}

bool NativeHotkeys::HasRegistration(dudaruvovivo::ScreenType type) const {
    const auto it = shortcuts_.find(type);
    return it != shortcuts_.end() && it->second;
}

bool NativeHotkeys::IsGrabbed(dudaruvovivo::ScreenType type) const {
    const auto it = shortcuts_.find(type);
    return it != shortcuts_.end() && it->second && it->second->IsGrabbed();
}

void NativeHotkeys::HotkeyActivated(QxtGlobalShortcut* shortcut) {
    for (const auto& entry : shortcuts_) {
        if (entry.second.get() == shortcut) {
            callback_(entry.first);
            return;
        }
    }
    LOG_ERROR << "Failed to find hotkey in map.";
}

bool NativeHotkeys::KeyText(const HotkeyInfo& hotkey, std::string& text) {
    const int key = hotkey.key;
    const bool has_text = (key >= Qt::Key_0 && key <= Qt::Key_9) || (key >= Qt::Key_A && key <= Qt::Key_Z) ||
                          (key >= Qt::Key_F1 && key <= Qt::Key_F12);
    if (!has_text) return false;
    text = QStringToUtf8(QKeySequence(key).toString(QKeySequence::NativeText));
    return true;
}

int NativeHotkeys::ShiftedDigitToDigit(int key) {
    switch (key) {
        case '!': return '1';
        case '@': return '2';
        case '#': return '3';
        case '$': return '4';
        case '%': return '5';
        case '^': return '6';
        case '&': return '7';
        case '*': return '8';
        case '(': return '9';
        case ')': return '0';
        default: return -1;
    }
}

bool IsAllowedHotkey(const HotkeyInfo& hotkey) {
    std::string key_text;
    return !(hotkey.modifiers & Qt::MetaModifier) && NativeHotkeys::KeyText(hotkey, key_text) &&
           !Hotkeys::ModifiersToString(hotkey.modifiers).empty();
}

std::string HotkeyToString(const HotkeyInfo& hotkey) {
    std::string key_text;
    if (!NativeHotkeys::KeyText(hotkey, key_text)) return std::string();
    return Hotkeys::ModifiersToString(hotkey.modifiers) + key_text;
}
