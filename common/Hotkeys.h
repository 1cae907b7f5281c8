#pragma once

// The global-hotkey model: one hotkey per capture kind, its stored text, the defaults, and the
// interface through which the application registers and switches the global hotkeys.

#include "common/dudaruvovivo/DudaruvovivoTypes.h"

#include <QMetaType>

#include <boost/function.hpp>

#include <cstdint>
#include <string>
#include <vector>

// A Qt key code (without modifier bits) and Qt modifier bits; both 0 means "not set".
struct HotkeyInfo {
    int32_t key = 0;
    int32_t modifiers = 0;

    HotkeyInfo() = default;
    HotkeyInfo(int32_t k, int32_t m) : key(k), modifiers(m) {}

    // Reads "key 0 0 0 modifiers"; an unreadable text leaves the hotkey empty.
    void FromStoredString(const std::string& text);
    std::string ToStoredString() const;
    bool IsEmpty() const { return key == 0 && modifiers == 0; }

    bool operator==(const HotkeyInfo& other) const { return key == other.key && modifiers == other.modifiers; }
    bool operator!=(const HotkeyInfo& other) const { return !(*this == other); }
};

Q_DECLARE_METATYPE(HotkeyInfo)

// The display text of a hotkey ("Ctrl+Shift+5", "Alt+F1"); empty when the key has no key text.
// Defined with the X11 layer.
std::string HotkeyToString(const HotkeyInfo& hotkey);
// Whether the combination may serve as a global hotkey: a digit, capital letter or F1 to F12 with
// at least one of Ctrl, Alt and Shift, and without Meta. A bare key would take that key from every
// program on the desktop. Defined with the X11 layer.
bool IsAllowedHotkey(const HotkeyInfo& hotkey);

class NotificationMenuInterface;

class Hotkeys {
public:
    explicit Hotkeys(const boost::function<void(dudaruvovivo::ScreenType)>& callback) : callback_(callback) {}

    static HotkeyInfo DefaultHotkey(dudaruvovivo::ScreenType type);
    static std::string ModifiersToString(int modifiers);

    // Gives the combinations back (false) or takes them again (true), also those another program
    // held when they were asked for; answers the kinds whose combination could not be taken,
    // which then have none.
    virtual std::vector<dudaruvovivo::ScreenType> SetEnabled(bool enabled);
    // SetEnabled, and each kind that lost its combination is logged and its shortcut leaves the
    // tray menu (when there is one), as a failed registration at start-up does; a kind taken again
    // shows its shortcut there again.
    void SetEnabledAndUpdateMenu(bool enabled, NotificationMenuInterface* menu);
    // False when the combination could not be made global (taken by another program, no display,
    // no keycode for the key): the caller then shows no shortcut for it.
    virtual bool Register(dudaruvovivo::ScreenType type, const HotkeyInfo& hotkey) = 0;
    virtual bool Unregister(dudaruvovivo::ScreenType type) = 0;
    // Whether the kind holds a registration that Unregister can give back; one that was cleared or
    // never taken has none, and asking to release it anyway is logged as a fault.
    virtual bool HasRegistration(dudaruvovivo::ScreenType) const { return true; }
    // The kind wants no combination any more: one it could not take is not asked for again.
    virtual void Forget(dudaruvovivo::ScreenType) {}
    // The combination the kind holds on the desktop right now, empty when none.
    virtual HotkeyInfo Held(dudaruvovivo::ScreenType) const { return HotkeyInfo(); }
    // A combination another program holds is the desktop's state, not a fault of the program: a
    // warning, which sends no problem report. `detail` ends the line (after the kind).
    static void LogNotTaken(dudaruvovivo::ScreenType type, const std::string& detail = ".");

protected:
    ~Hotkeys() = default;  // held through the implementation's shared_ptr
    boost::function<void(dudaruvovivo::ScreenType)> callback_;
};
