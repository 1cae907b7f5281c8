#pragma once

#include "common/Hotkeys.h"

#include <QObject>

#include <map>
#include <memory>
#include <string>
#include <vector>

class QxtGlobalShortcut;

// The global hotkeys on an X11 desktop: one grabbed shortcut per capture kind; a press calls the
// callback with the kind, on the GUI thread.
class NativeHotkeys : public QObject, public Hotkeys {
    Q_OBJECT
public:
    explicit NativeHotkeys(const boost::function<void(dudaruvovivo::ScreenType)>& callback);
    ~NativeHotkeys() override;

    std::vector<dudaruvovivo::ScreenType> SetEnabled(bool enabled) override;
    bool Register(dudaruvovivo::ScreenType type, const HotkeyInfo& hotkey) override;
    bool Unregister(dudaruvovivo::ScreenType type) override;
    void Forget(dudaruvovivo::ScreenType type) override;
    HotkeyInfo Held(dudaruvovivo::ScreenType type) const override;

    // The key part of the display text: digits, capital letters and F1 to F12 only.
    static bool KeyText(const HotkeyInfo& hotkey, std::string& text);
    // The digit a shifted digit character of the US layout stands for, or -1.
    static int ShiftedDigitToDigit(int key);

    // Whether the kind's combination is held on the X server right now.
    bool IsGrabbed(dudaruvovivo::ScreenType type) const;
    bool HasRegistration(dudaruvovivo::ScreenType type) const override;

public Q_SLOTS:
    void HotkeyActivated(QxtGlobalShortcut* shortcut);

private:
    // Takes the combination for the kind now; false when the X server refused it.
    bool Grab(dudaruvovivo::ScreenType type, const HotkeyInfo& hotkey);

    // The combination each kind was given, whether or not it could be taken.
    std::map<dudaruvovivo::ScreenType, HotkeyInfo> wanted_;
    // One entry per kind that holds a combination (grabbed, or given back while switched off).
    std::map<dudaruvovivo::ScreenType, std::shared_ptr<QxtGlobalShortcut>> shortcuts_;
};
