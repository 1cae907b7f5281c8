#pragma once

// A global-hotkey component that records what it is asked, as short texts, and answers as told.

#include "common/Hotkeys.h"

#include <string>
#include <vector>

namespace testsupport {

class RecordingHotkeys : public Hotkeys {
public:
    RecordingHotkeys() : Hotkeys(boost::function<void(dudaruvovivo::ScreenType)>()) {}
    void SetEnabled(bool enabled) override { calls.push_back(enabled ? "enable" : "disable"); }
    bool Register(dudaruvovivo::ScreenType type, const HotkeyInfo& hotkey) override {
        calls.push_back("register " + std::to_string(type) + " " + hotkey.ToStoredString());
        return register_result;
    }
    bool Unregister(dudaruvovivo::ScreenType type) override {
        calls.push_back("unregister " + std::to_string(type));
        return unregister_result;
    }
    std::vector<std::string> calls;
    bool register_result = true;
    bool unregister_result = true;
};

}  // namespace testsupport
