#pragma once

// What the settings tests stand up: a global-hotkey component that records what it is asked, the
// program's translator, and the settings store.

#include "common/DispatcherClientImpl.h"
#include "common/Hotkeys.h"
#include "common/NotifyQueueManager.h"
#include "common/SettingsController.h"
#include "common/URLProcessorFactoryImpl.h"
#include "common/WebContent.h"
#include "common/dudaruvovivo/Dudaruvovivo.h"
#include "dudaruvovivo/NotificationMenuDudaruvovivo.h"
#include "common/Language.h"
#include "common/Settings.h"
#include "tests/support/StandIn.h"
#include "tests/support/TestSupport.h"

#include <QApplication>

#include <algorithm>
#include <memory>

#include <string>
#include <vector>

namespace testsupport {

// The Qt application with the program's translator installed, once per process.
inline void EnsureQtAppWithTranslator() {
    testsupport::EnsureQtApp();
    static Language* language = new Language(qApp);
    static const bool installed = QCoreApplication::installTranslator(language);
    (void)installed;
}

// The program's settings store (in the HOME a TempHome set up).
inline std::shared_ptr<utils::Settings> MakeSettingsStore() {
    return std::make_shared<utils::Settings>(QSettings::UserScope, QStringLiteral("Talvex"),
                                             QStringLiteral("Talvex_Dudaruvovivo"), nullptr);
}

// Records each call as a short text ("register 1 56 0 0 0 100663296") and answers as told.
class RecordingHotkeys : public Hotkeys {
public:
    RecordingHotkeys() : Hotkeys(boost::function<void(dudaruvovivo::ScreenType)>()) {}
    std::vector<dudaruvovivo::ScreenType> SetEnabled(bool enabled) override {
        calls.push_back(enabled ? "enable" : "disable");
        return enabled ? lost_on_enable : std::vector<dudaruvovivo::ScreenType>{};
    }
    bool Register(dudaruvovivo::ScreenType type, const HotkeyInfo& hotkey) override {
        calls.push_back("register " + std::to_string(type) + " " + hotkey.ToStoredString());
        return register_result;
    }
    bool Unregister(dudaruvovivo::ScreenType type) override {
        calls.push_back("unregister " + std::to_string(type));
        return unregister_result;
    }
    bool HasRegistration(dudaruvovivo::ScreenType type) const override {
        return std::find(unregistered.begin(), unregistered.end(), type) == unregistered.end();
    }
    std::vector<std::string> calls;
    bool register_result = true;
    bool unregister_result = true;
    // The kinds whose combinations another program took while they were switched off.
    std::vector<dudaruvovivo::ScreenType> lost_on_enable;
    // The kinds that hold no registration (their grab failed, or they were cleared).
    std::vector<dudaruvovivo::ScreenType> unregistered;
};

// A private HOME with the settings store and the application's components a settings controller
// works on (the real tray menu, balloon queue and capture controller, recorded global hotkeys).
struct SettingsTestParts {
    TempHome home;
    std::shared_ptr<utils::Settings> settings = MakeSettingsStore();
    std::shared_ptr<RecordingHotkeys> hotkeys = std::make_shared<RecordingHotkeys>();
    std::shared_ptr<NotificationMenuDudaruvovivo> menu = std::make_shared<NotificationMenuDudaruvovivo>();
    std::shared_ptr<NotifyQueueManager> queue = std::make_shared<NotifyQueueManager>();
    std::shared_ptr<dudaruvovivo::Dudaruvovivo> capture = std::make_shared<dudaruvovivo::Dudaruvovivo>();

    SettingsController::AppComponents Components() const { return {hotkeys, nullptr, menu, queue, capture}; }
};

// Pictures from a cache only: nothing is downloaded.
class CacheOnlyProvider : public WebContentProvider {
public:
    AsyncWebDownloader* GetAsyncWebDownloader() override { return nullptr; }
    AvatarCache* GetAvatarCache() override { return &cache; }
    AvatarCache cache;
};

// A settings controller of a signed-in account over the test parts, whose service discovery
// points at a port where nothing listens.
struct SignedInSettings {
    explicit SignedInSettings(const std::string& email) {
        dispatcher->Init(factory, "http://127.0.0.1:" + std::to_string(UnusedPort()) + "/dispatcher/");
        AccountInfo account;
        account.email = email;
        account.logged_in = true;
        account.refresh_token = "refresh";
        controller = std::make_shared<SettingsController>(
            parts.settings, account, SettingsController::NetworkServices{dispatcher, factory}, parts.Components());
    }
    ~SignedInSettings() { dispatcher->Close(); }

    SettingsTestParts parts;
    std::shared_ptr<URLProcessorFactoryImpl> factory =
        std::make_shared<URLProcessorFactoryImpl>(boost::function<bool()>(), boost::function<void()>());
    std::shared_ptr<DispatcherClientImpl> dispatcher = std::make_shared<DispatcherClientImpl>();
    std::shared_ptr<SettingsController> controller;
    CacheOnlyProvider provider;
};

}  // namespace testsupport
