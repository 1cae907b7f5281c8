#pragma once

#include "common/Hotkeys.h"

#include <QObject>

#include <map>
#include <memory>
#include <string>

class QxtGlobalShortcut;

// The global hotkeys on an X11 desktop: one grabbed shortcut per capture kind; a press calls the
// callback with the kind, on the GUI thread.
class NativeHotkeys : public QObject, public Hotkeys {
    Q_OBJECT
public:
    explicit NativeHotkeys(const boost::function<void(dudaruvovivo::ScreenType)>& callback);
    ~NativeHotkeys() override;

    void SetEnabled(bool enabled) override;
    bool Register(dudaruvovivo::ScreenType type, const HotkeyInfo& hotkey) override;
    bool Unregister(dudaruvovivo::ScreenType type) override;

    // The key part of the display text: digits, capital letters and F1 to F12 only.
    static bool KeyText(const HotkeyInfo& hotkey, std::string& text);
    // The digit a shifted digit character of the US layout stands for, or -1.
    static int ShiftedDigitToDigit(int key);

    // Whether the kind's combination is held on the X server right now.
    bool IsGrabbed(dudaruvovivo::ScreenType type) const;

public Q_SLOTS:
    void HotkeyActivated(QxtGlobalShortcut* shortcut);

private:
    // A kind that was registered once keeps its entry; the shortcut is empty while the kind has no
    // live combination (cleared, or its grab failed), so that it can be set again later.
    std::map<dudaruvovivo::ScreenType, std::shared_ptr<QxtGlobalShortcut>> shortcuts_;
};
